// The main dialog's life on the UI thread: create it, publish it, connect it
// to the controller, show it, start the device watch and run the message
// loop until the dialog posts the quit request.
//
// The toolkit must be started (UiInit, RegisterUiResources) and the texts
// loaded before RunMainWindow is called. The controller and its message
// bridge are process-wide and outlive the dialog: their workers are never
// stopped or joined, and a notice that arrives after the dialog has gone is
// sent to a window that no longer exists, which costs nothing.
#pragma once

namespace app {

// Returns the message loop's result: the code the dialog posted with the
// quit request (0), or 0 when the dialog cannot be created.
int RunMainWindow(int showCommand);

}  // namespace app
