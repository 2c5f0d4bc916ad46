// The private headless desktop as tests/desktop describes it: the settings (desktop.conf) and
// the configuration files that the test support fills in for the bus, the compositor, the
// sound server, Avahi and Xvfb. scripts/demo.sh reads the same folder, so one edit there
// changes the tests' desktop and the demo's alike.
//
// Any thread; the folder is read when asked (desktop.conf once).
#pragma once

#include <map>
#include <string>
#include <vector>

namespace qv::test {

// The value of `key` in desktop.conf; throws std::runtime_error when the file has none.
const std::string& desktopSetting(const std::string& key);
// The same split at spaces, e.g. "compositor.flags".
std::vector<std::string> desktopWords(const std::string& key);
// A WIDTHxHEIGHT setting, e.g. "compositor.virtual-monitor".
struct DesktopSize {
    int width = 0;
    int height = 0;
};
DesktopSize desktopSize(const std::string& key);

// The folder's file `name`, with each "@KEY@" of `values` replaced by its value; throws
// std::runtime_error when the file cannot be read.
std::string desktopFile(const std::string& name,
                        const std::map<std::string, std::string>& values = {});

}  // namespace qv::test
