#pragma once

// Internal to the safe write: what a new file takes over from the file it replaces.
#include <sys/stat.h>

namespace varnel {

// Gives the new file `to` what a user sees of the old file `from`, whose fstat is old: its owner,
// its group, exactly its extended attributes (an ACL among them; none that the folder gave the
// new file and the old one lacked) and its mode bits, in that order (a change of owner clears the
// set-user-ID bit). False when any of that cannot be done: the file must then be written in place.
// folder_has_attributes: whether the folder may give new files attributes of their own (false
// lets a file without attributes skip looking at the new file's).
bool give_old_files_attributes(int from, const struct stat& old, int to,
                               bool folder_has_attributes);

// Whether fd (a folder open for reading) has extended attributes, or cannot tell.
bool may_have_attributes(int fd);

}  // namespace varnel
