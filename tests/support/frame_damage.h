// Damage to framed real files: every single-bit flip and every truncation of
// a frame, each decoded, and what was refused counted.
#pragma once

#include <cstddef>
#include <initializer_list>

namespace testkit {

struct DamageCount {
    size_t files = 0;
    size_t flips = 0;
    size_t truncations = 0;
    size_t sameData = 0;  // flips accepted because the stream still decodes to the data
};

// Frames up to `size` bytes from the start of each file of `paths` that can
// be opened, and decodes every single-bit flip and every truncation of each
// frame into a dst with room to spare. A truncation must be refused as a frame
// cut short, at its end. A flip must be refused unless it turns the stream
// into another stream of the same data (a match's distance changed to another
// place holding the same bytes, common in runs of zero bytes): the checksum
// then rightly verifies the data, and such flips are counted. A flip accepted
// with other bytes would be a checksum collision, and fails the test. Prints
// the counts per file and in all, and records them as test properties.
DamageCount DamageFiles(std::initializer_list<const char*> paths, size_t size);

}  // namespace testkit
