#include <fcntl.h>

#include <algorithm>
#include <utility>

#include "engine/batch_threads.h"
#include "engine/errors.h"
#include "engine/file_replacement.h"
#include "engine/safe_write.h"

namespace varnel {

// The batch is built on the one-file replacement: each file is prepared as write_file_whole
// prepares it; what a rename replaces waits, and a group of those is flushed at once (each file
// on its own, from several threads), then renamed in order on the committing thread while the
// caller prepares the next group. A file written in place goes after every file before it.
struct ReplaceBatch::State {
    struct Waiting {
        FileReplacement file;
        std::function<void()> done;
    };
    using Group = std::vector<Waiting>;

    State(std::size_t max_files, std::size_t max_bytes)
        : max_files(std::max<std::size_t>(max_files, 1)), max_bytes(max_bytes) {}

    void give(const std::string& path, std::string_view bytes, const std::string_view* old_bytes,
              std::function<void()>& done);
    FileReplacement prepare(const std::string& path, std::string_view bytes);
    void put_in_place();
    // Starts putting the waiting group in place (on the committing thread, where there is one).
    void hand_over();
    // Flushes the group's new contents, then gives each its name in order.
    void commit(Group& group);
    void flush_folders();

    const std::size_t max_files;
    const std::size_t max_bytes;
    Group waiting;
    std::size_t waiting_bytes = 0;
    FolderCache folders;
    // Folders of files put in place, to flush at the end; used by the committing thread while
    // the caller waits for it.
    std::vector<std::shared_ptr<const Folder>> touched;
    Closer closer{4};
    std::unique_ptr<Committer> committer;  // last: it is stopped first, and uses the rest
};

ReplaceBatch::ReplaceBatch(std::size_t max_files, std::size_t max_bytes)
    : state_(std::make_unique<State>(max_files, max_bytes)) {}

ReplaceBatch::~ReplaceBatch() = default;

void ReplaceBatch::replace(const std::string& path, std::string_view bytes,
                           const std::string_view* old_bytes, std::function<void()> done) {
    State& state = *state_;
    try {
        state.give(path, bytes, old_bytes, done);
    } catch (...) {
        // The files given before go in place first; when that fails, its error is the earlier.
        state.put_in_place();
        try {
            state.flush_folders();
        } catch (const FileError&) {
            // This file's error is the one to tell.
        }
        throw;
    }
    if (state.waiting.size() >= state.max_files || state.waiting_bytes >= state.max_bytes)
        state.hand_over();
}

void ReplaceBatch::put_in_place() {
    state_->put_in_place();
}

void ReplaceBatch::finish() {
    state_->put_in_place();
    state_->flush_folders();
}

void ReplaceBatch::State::give(const std::string& path, std::string_view bytes,
                               const std::string_view* old_bytes, std::function<void()>& done) {
    const FileSizeSignalGuard file_size_signal;
    FileReplacement file = prepare(path, bytes);
    if (file.in_place()) {
        put_in_place();  // the files before this one are written first
        file.write_in_place(bytes, old_bytes);
        done();
        return;
    }
    waiting_bytes += bytes.size();
    waiting.push_back({std::move(file), std::move(done)});
}

FileReplacement ReplaceBatch::State::prepare(const std::string& path, std::string_view bytes) {
    // Where no descriptor is left, the waiting files hold them: they are put in place, and their
    // old files closed, before the open is tried again.
    return FileReplacement::prepare(path, bytes, folders, [this] {
        if (waiting.empty()) return false;
        put_in_place();
        closer.wait_closed();
        return true;
    });
}

void ReplaceBatch::State::put_in_place() {
    hand_over();
    if (committer) committer->wait_idle();
}

void ReplaceBatch::State::hand_over() {
    if (waiting.empty()) return;
    auto group = std::make_shared<Group>(std::exchange(waiting, {}));
    waiting_bytes = 0;
    if (!committer) {
        auto started = std::make_unique<Committer>();
        if (started->started()) committer = std::move(started);
    }
    if (committer)
        committer->hand_over([this, group] { commit(*group); });
    else
        commit(*group);
}

void ReplaceBatch::State::commit(Group& group) {
    // Every new content is on the disk before any of them is given its name.
    std::vector<int> contents;
    contents.reserve(group.size());
    for (const Waiting& waiting : group)
        contents.push_back(waiting.file.content());
    if (const int error = flush_files(contents); error != 0)
        throw_file_error(error, "Cannot write", group.front().file.path());
    for (Waiting& waiting : group) {
        FileReplacement& file = waiting.file;
        // Held open across the rename, the old file is freed when this is closed, on the
        // closing threads, not within the rename.
        FileDescriptor old;
        if (file.replaces_a_file())
            old = FileDescriptor(::openat(file.folder()->fd.get(), file.name().c_str(),
                                          O_PATH | O_NOFOLLOW | O_CLOEXEC));
        file.put_in_place();
        if (old.get() >= 0) closer.close(std::move(old));
        if (touched.empty() || touched.back() != file.folder()) touched.push_back(file.folder());
        waiting.done();
    }
}

void ReplaceBatch::State::flush_folders() {
    const std::vector<std::shared_ptr<const Folder>> folders = std::exchange(touched, {});
    std::vector<int> flushed;
    for (const auto& folder : folders) {
        // Another turn of the walk may come back to a folder.
        if (folder->readable &&
            std::find(flushed.begin(), flushed.end(), folder->fd.get()) == flushed.end())
            flushed.push_back(folder->fd.get());
    }
    if (const int error = flush_files(flushed); error != 0)
        throw_file_error(error, "Cannot write", folders.front()->path);
}

}  // namespace varnel
