/*
 * Lets fuzz targets report a broken property and keep their files in a private scratch folder.
 * fail prints the property and any details to standard error, flushes it and aborts. scratch_path
 * makes the folder on its first call, registers its removal at exit and joins names onto it.
 * put_file writes bytes into such a path and aborts through fail on any error.
 */
#include "fuzz/fuzz_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace varnel::fuzz {

namespace {

std::string& scratch_folder() {
    static std::string folder;
    return folder;
}

void remove_scratch_folder() {
    std::error_code ignored;
    std::filesystem::remove_all(scratch_folder(), ignored);
}

}  // namespace

void fail(std::string_view what, std::string_view details) {
    std::fprintf(stderr, "\n*** property broken: %.*s\n", static_cast<int>(what.size()),
                 what.data());
    if (!details.empty())
        std::fprintf(stderr, "*** %.*s\n", static_cast<int>(details.size()), details.data());
    std::fflush(stderr);
    std::abort();
}

std::string scratch_path(std::string_view name) {
    std::string& folder = scratch_folder();
    // An empty string means no folder exists yet, so the folder is made and the atexit removal
    // registered only once per process.
    if (folder.empty()) {
        // A file is written for every input: memory-backed /dev/shm is many times faster than a
        // disk, so it is taken when TMPDIR names no other place.
        const char* tmp = std::getenv("TMPDIR");
        std::error_code ignored;
        std::string base = "/tmp";
        if (tmp && *tmp)
            base = tmp;
        else if (std::filesystem::is_directory("/dev/shm", ignored))
            base = "/dev/shm";
        std::string pattern = base + "/varnel-fuzz-XXXXXX";
        if (!::mkdtemp(pattern.data())) fail("cannot make a scratch folder", pattern);
        folder = pattern;
        std::atexit(remove_scratch_folder);
    }
    return folder + "/" + std::string(name);
}

void put_file(const std::string& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) fail("cannot open the scratch file", path);
    std::size_t done = 0;
    // write may take fewer bytes than asked, so it loops until all are written; a return of 0
    // counts as failure, so the loop cannot spin forever.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) fail("cannot write the scratch file", path);
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

}  // namespace varnel::fuzz
