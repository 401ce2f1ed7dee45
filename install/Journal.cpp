#include "install/Journal.h"

#include <unistd.h>

#include "download/TextConversion.h"

void JournalLine(const std::string& text) {
    std::string line = "kestroIn: " + download::WideToUtf8(download::Utf8ToWide(text));
    for (char& c : line) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) c = ' ';
    }
    line += '\n';
    // One write, so that lines of different threads never interleave.
    for (size_t done = 0; done < line.size();) {
        const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n <= 0) return;  // nowhere to write: the journal is best effort
        done += static_cast<size_t>(n);
    }
}

std::string DeviceForJournal(const DeviceDescription& device) {
    std::string named = device.name.empty() ? "the device" : "\"" + device.name + "\"";
    if (!device.version.empty()) named += " (iOS " + device.version + ")";
    return named;
}
