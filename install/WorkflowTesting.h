// Seams for the workflow tests. The program never calls these: its package
// address is the built-in setting and its stall watchdog marks 120 s. Tests
// call them before the first install command.
#pragma once

#include <cstdint>
#include <string>

// The download job fetches `url` instead of the built-in package address.
void UsePackageAddressForTesting(const std::string& url);

// The stall watchdog's marks fall `periodMs` apart.
void UseStallPeriodForTesting(uint32_t periodMs);
