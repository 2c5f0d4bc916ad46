// The session manager's clipboard hook made of the real bridge, as the agent wires it, for
// tests and benchmarks that run the session manager in their own process (with a read or
// write limit of their choice). Header only: its users link qv_core and qv_clipboard.
#pragma once

#include <memory>
#include <string>

#include "clipboard/clipboard.h"
#include "core/session.h"

namespace qv::test {

inline EnableClipboard sessionClipboard(ClipboardLimits limits = {}) {
    class Bridge final : public ClipboardBridge {
      public:
        explicit Bridge(std::unique_ptr<Clipboard> clipboard) : clipboard_(std::move(clipboard)) {}
        void setText(std::string text) override { clipboard_->setText(std::move(text)); }
        void close() override { clipboard_->close(); }

      private:
        std::unique_ptr<Clipboard> clipboard_;
    };
    return [limits](std::shared_ptr<RemoteDesktop> rd,
                    OnCopied onCopied) -> Result<std::unique_ptr<ClipboardBridge>> {
        auto enabled = Clipboard::enable(std::move(rd), std::move(onCopied), limits);
        if (!enabled)
            return enabled.error();
        return std::unique_ptr<ClipboardBridge>(
            std::make_unique<Bridge>(std::move(enabled).value()));
    };
}

}  // namespace qv::test
