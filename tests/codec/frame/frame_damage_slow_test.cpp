// The damage test of the frame on larger real files, about 100 KB each, in
// blocks of 16 KiB: every single-bit flip and every truncation of both
// versions, over a million decodes in all, hence in the slow tests.
#include <gtest/gtest.h>

#include "frame_damage.h"

namespace {

TEST(FrameDamageLargerFiles, EveryFlipAndTruncationIsRefused)
{
    if (testkit::DamageFiles({"/usr/include/xxhash.h", "/usr/include/stdlib.h", "/bin/ls"}, 100 * 1000, 16 << 10)
            .v2.files == 0)
        GTEST_SKIP() << "none of the files is here";
}

}  // namespace
