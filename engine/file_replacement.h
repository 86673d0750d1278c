#pragma once

// Internal to the safe write: the replacement of one file, which write_file_whole makes alone
// and ReplaceBatch makes for many files with one flush.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/in_place_write.h"
#include "engine/temporary_file.h"

namespace varnel {

// The folder of the last file prepared, kept open for the next file in it.
class FolderCache {
public:
    // The folder at path, or nullptr with error set when it cannot be opened.
    std::shared_ptr<const Folder> open(const std::string& path, int& error,
                                       const FreeDescriptors& free_descriptors);

private:
    std::shared_ptr<const Folder> last_;
};

// One file's new content, made ready to take the file's place: either it waits in a temporary
// file in the file's folder, written but not yet flushed, for its rename; or a rename would
// change what the file is (see in_place()) and the file is to be written in place. Nothing the
// user sees changes until put_in_place or write_in_place; dropped before, it leaves the file as
// it was.
class FileReplacement {
public:
    // Opens the file at path (links followed), decides how it is replaced and, for a rename,
    // writes bytes to a temporary file that carries the old file's owner, group, extended
    // attributes and mode bits. Throws FileError where the file can be replaced neither way.
    // free_descriptors is called where an open finds no descriptor left.
    static FileReplacement prepare(const std::string& path, std::string_view bytes,
                                   FolderCache& folders,
                                   const FreeDescriptors& free_descriptors = {});

    // True for a file with more than one hard link, in a folder where no file can be made or
    // that cannot be read, whose owner or attributes cannot be given to a new file, of another
    // user in a sticky folder, or without room for a second copy.
    bool in_place() const { return in_place_; }
    // In place: writes bytes over the file and flushes it (see varnel::write_in_place).
    void write_in_place(std::string_view bytes, const std::string_view* old_bytes);

    // By rename: the temporary file, to be flushed before put_in_place.
    int content() const { return temp_.fd(); }
    // By rename: gives the new content the file's name and closes it. Throws FileError.
    void put_in_place();

    const std::string& path() const { return path_; }
    const std::shared_ptr<const Folder>& folder() const { return folder_; }
    // The name the new content takes in its folder; whether a file held it before.
    const std::string& name() const { return name_; }
    bool replaces_a_file() const { return !create_; }

private:
    bool rename_would_change_the_file() const;
    // Writes bytes to a new temporary file that carries what the old file does; false where
    // the file is to be written in place instead.
    bool write_temporary(std::string_view bytes, const FreeDescriptors& free_descriptors);

    std::string path_;  // as the caller named it, for errors
    std::shared_ptr<const Folder> folder_;
    std::string name_;
    Target target_;  // kept open only for a file written in place
    TemporaryFile temp_;
    bool create_ = false;
    bool in_place_ = false;
};

// Flushes the given files (open descriptors) to the disk, many of them from several threads at
// once. Returns 0 or the first errno met.
int flush_files(const std::vector<int>& files);

}  // namespace varnel
