/*
 * Answers every screen-size request with an error, without using the bus connection.
 */
#include "display/display.h"

namespace qv {

Result<ScreenSize> currentScreenSize(BusConnection&) {
    return Error("display state is not read yet");
}

}  // namespace qv
