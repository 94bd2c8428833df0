// SPDX-License-Identifier: GPL-3.0-or-later
// The bound placed before libgsf walks an OLE2 directory, on any bytes: no
// crash, no undefined behaviour; what it leaves holds within its bounds (a
// second pass cuts nothing), and libgsf then opens and lists it without
// running out of stack.
#include <Ole2Directory.h>

#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-infile.h>
#include <gsf/gsf-input-memory.h>
#include <gsf/gsf-utils.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace
{
// Every storage's children, as a reader of the file asks for them.
void list(GsfInfile *folder, int depth)
{
    const int count = gsf_infile_num_children(folder);
    for (int i = 0; i < count && depth < 16; ++i) {
        GsfInput *child = gsf_infile_child_by_index(folder, i);
        if (child && GSF_IS_INFILE(child)) {
            list(GSF_INFILE(child), depth + 1);
        }
        if (child) {
            g_object_unref(child);
        }
    }
}
} // namespace

// libgsf loses a few hundred bytes on some broken directories, inside
// itself (lsan.supp leaves that to it), but libgsf and glib keep no frame
// pointers: only the slow unwinder finds it on the stack of a leak.
extern "C" const char *__asan_default_options()
{
    return "fast_unwind_on_malloc=0";
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    gsf_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const int descriptor = memfd_create("ole2", MFD_CLOEXEC);
    if (descriptor < 0 || write(descriptor, data, size) != ssize_t(size)) {
        abort();
    }
    const Ole2Directory::Outcome outcome = Ole2Directory::prepare(descriptor);
    if (outcome.uncut || (!outcome.isOle2 && outcome.linksCut != 0)) {
        abort();
    }
    if (outcome.linksCut > 0 && Ole2Directory::prepare(descriptor).linksCut != 0) {
        abort();
    }
    std::vector<uint8_t> bounded(size);
    if (size > 0 && pread(descriptor, bounded.data(), size, 0) != ssize_t(size)) {
        abort();
    }
    close(descriptor);
    GsfInput *input = gsf_input_memory_new(bounded.data(), gsf_off_t(size), FALSE);
    if (!input) {
        return 0;
    }
    if (GsfInfile *file = gsf_infile_msole_new(input, nullptr)) {
        list(file, 0);
        g_object_unref(file);
    }
    g_object_unref(input);
    return 0;
}
