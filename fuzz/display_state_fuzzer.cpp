// The display-state decoder, on a GetCurrentState reply built from the fuzzer's bytes as
// serialized data of the reply's type. GVariant checks serialized data as it reads it, so
// any bytes give some value of the type; the decoder and the size computation must take
// every one.
#include <glib.h>

#include <cstdint>

#include "compositor/display.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // GBytes copies the data; g_variant_new_from_bytes aligns it where the type needs it.
    GBytes* bytes = g_bytes_new(data, size);
    qv::Variant reply(
        g_variant_new_from_bytes(G_VARIANT_TYPE(qv::kDisplayStateType), bytes, FALSE));
    g_bytes_unref(bytes);

    auto state = qv::decodeDisplayState(reply.get());
    QV_FUZZ_CHECK(state.ok());
    qv::Variant monitors(g_variant_get_child_value(reply.get(), 1));
    qv::Variant logical(g_variant_get_child_value(reply.get(), 2));
    QV_FUZZ_CHECK(state->monitors.size() == g_variant_n_children(monitors.get()));
    QV_FUZZ_CHECK(state->logicalMonitors.size() == g_variant_n_children(logical.get()));

    const std::string connector = qv::primaryMonitorConnector(*state);
    (void)qv::monitorSize(*state, connector);
    // A connector no logical monitor shows first has no size.
    bool shown = false;
    for (const auto& l : state->logicalMonitors)
        shown = shown || (!l.Monitors.empty() && l.Monitors.front().Connector == "\x7f-none");
    if (!shown) {
        const qv::ScreenSize none = qv::monitorSize(*state, "\x7f-none");
        QV_FUZZ_CHECK(none.width == 0 && none.height == 0);
    }
    return 0;
}
