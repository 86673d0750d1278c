#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace varnel {

// Replaces the whole content of the file at path with bytes, creating it when missing. A
// failure, a kill or a power cut at any moment leaves the old content or the new, never a mix,
// and the new content is on the disk when the call returns. The new bytes go to a temporary
// file in the target's folder, flushed, which then takes the target's name in one rename;
// the file keeps its mode bits, owner, group and extended attributes. A link is followed: its
// target is replaced, the link stays. Where a rename would lose what the file is or cannot be
// made (more than one hard link, an owner or attributes the process cannot give to a new file, a
// folder where nothing can be made or that cannot be read, another user's file in a sticky
// folder, no room for a second copy), the file is rewritten in place and flushed, and a failure
// while writing puts the old content back.
// A file that cannot be opened for writing fails before anything changes. Refuses anything but
// a regular file. Throws FileError. Growing past RLIMIT_FSIZE fails with EFBIG instead of ending
// the process. No temporary file is left behind after an error.
void write_file_whole(const std::string& path, std::string_view bytes);

// The same for a caller that has just read the file: old_bytes, its content as read, is what a
// failed in-place write puts back, so it is not read again (it is when the file's size shows
// that it changed since).
void write_file_whole(const std::string& path, std::string_view bytes, std::string_view old_bytes);

// Replaces files one after another as write_file_whole does, in the order given, with one flush
// for a group of them: the new contents of a group wait as unnamed temporary files, are flushed
// to the disk together, then take their names in order, on a thread of the batch's own while the
// next group is written. A file rewritten in place is written when its turn comes, after every
// file before it is in place. Its functions are called from one thread at a time.
class ReplaceBatch {
public:
    // A group is put in place once it holds max_files files or max_bytes new bytes.
    explicit ReplaceBatch(std::size_t max_files = 256, std::size_t max_bytes = 64 << 20);
    // Discards what waits, leaving those files unchanged.
    ~ReplaceBatch();
    ReplaceBatch(const ReplaceBatch&) = delete;
    ReplaceBatch& operator=(const ReplaceBatch&) = delete;

    // Gives path its new content; done runs once that content is in place (not yet flushed),
    // on the batch's thread or the caller's, one done at a time, in the order given.
    // old_bytes, when given, is the file's content as the caller read it (see write_file_whole).
    // On an error the files given before are put in place first and the error is thrown; when
    // that fails, the error of the earlier file is thrown instead. Either way nothing given later
    // than the failed file changes.
    void replace(const std::string& path, std::string_view bytes, const std::string_view* old_bytes,
                 std::function<void()> done);
    // Puts every waiting file in place, in order, each after its new content is on the disk.
    // Throws the first error; the files after it stay unchanged.
    void put_in_place();
    // put_in_place(), then flushes the folders, so that every file given is on the disk in its
    // new state.
    void finish();

private:
    struct State;  // the waiting files and the batch's threads
    std::unique_ptr<State> state_;
};

}  // namespace varnel
