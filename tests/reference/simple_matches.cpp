/*
 * Groups positions by their first four bytes and walks each group from newest to oldest, so the
 * first distance stored for a length is the smallest.
 */
#include "simple_matches.h"

#include <cstddef>
#include <unordered_map>

namespace simple {

std::vector<std::array<uint32_t, 13>> NearestMatches(const uint8_t* in, uint32_t n)
{
    std::vector<std::array<uint32_t, 13>> nearest(n);
    std::unordered_map<uint32_t, std::vector<uint32_t>> byPrefix;
    for (uint32_t p = 0; p < n; p++) {
        nearest[p].fill(0);
        if (n - p < 4)
            continue;
        const uint32_t key = in[p] | in[p + 1] << 8 | in[p + 2] << 16 | static_cast<uint32_t>(in[p + 3]) << 24;
        std::vector<uint32_t>& earlier = byPrefix[key];
        for (size_t i = earlier.size(); i-- > 0;) {
            const uint32_t q = earlier[i];
            const uint32_t d = p - q;
            uint32_t common = 0;
            while (common < 24 && p + common < n && in[q + common] == in[p + common])
                common++;
            bool all = true;
            for (uint32_t k = 0; k < 13; k++) {
                const uint32_t length = kMatchLengths[k];
                // A close match may serve only short lengths: at distance 6 with 24 common bytes,
                // lengths 4, 5 and 6 are filled but 8 and above are not.
                if (length <= common && (d >= length || d >= 8) && nearest[p][k] == 0)
                    nearest[p][k] = d;
                all = all && (nearest[p][k] != 0 || p + length > n);
            }
            if (all)
                break; /* every length that fits has its nearest */
        }
        // Added after its own search, so a position never meets itself at distance 0.
        earlier.push_back(p);
    }
    return nearest;
}

}  // namespace simple
