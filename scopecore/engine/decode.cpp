/*
 * Marks positions as A: all without B, even ones at 1:1 with both, all but position 1 at 8:1,
 * otherwise none.
 */
#include "scopecore/engine/decode.h"

namespace scopecore::engine {

bool IsChannelASample(const DecodeLayout& layout, int h) {
    if (!layout.enabledB) return true;
    if (layout.decimation == Decimation::Dec1to1 && layout.enabledA && h % 2 == 0) return true;
    return layout.decimation == Decimation::Dec8to1 && h != 1;
}

}  // namespace scopecore::engine
