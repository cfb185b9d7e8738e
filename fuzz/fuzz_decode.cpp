// fuzz_decode.cpp - any bytes, as a stream, through the stream check, the
// trusting decoder and the library's checked decoder (decode_checks.h says
// what each is held to).
//
// libFuzzer's inputs here are at most 4 KiB (tools/fuzz.sh), so this target
// covers the decoders' exact paths at a high rate; fuzz_decode_long takes the
// same checks to the fast blocks of long streams.
#include "decode_checks.h"

using namespace kestruvan;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::CheckStreamAndDecoders(data, size);
    return 0;
}
