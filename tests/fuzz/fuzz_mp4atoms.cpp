// SPDX-License-Identifier: GPL-3.0-or-later
// The bound placed before TagLib reads an MP4 file's atoms, on any bytes:
// no crash, no undefined behaviour; what it leaves holds within its bound
// (a second pass renames nothing), and TagLib then reads its tags without
// running out of stack.
#include <Mp4Atoms.h>

#include <taglib/mp4file.h>
#include <taglib/tbytevectorstream.h>
#include <taglib/tpropertymap.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const int descriptor = memfd_create("mp4", MFD_CLOEXEC);
    if (descriptor < 0 || write(descriptor, data, size) != ssize_t(size)) {
        abort();
    }
    const Mp4Atoms::Outcome outcome = Mp4Atoms::prepare(descriptor);
    if (outcome.unrenamed || (outcome.renamed > 0 && Mp4Atoms::prepare(descriptor).renamed != 0)) {
        abort();
    }
    std::vector<char> bounded(size);
    if (size > 0 && pread(descriptor, bounded.data(), size, 0) != ssize_t(size)) {
        abort();
    }
    close(descriptor);
    TagLib::ByteVectorStream stream(TagLib::ByteVector(bounded.data(), static_cast<unsigned int>(size)));
    TagLib::MP4::File file(&stream);
    if (file.isValid()) {
        file.properties();
    }
    return 0;
}
