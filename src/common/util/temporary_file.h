#pragma once

// Temporary files named after the process that writes them.
//
// A file is written under a temporary name and renamed (or removed) when done; a process killed
// on the way leaves its temporary behind. The name carries the writer's process id, so that a
// later run can tell the leftovers of a process that no longer runs from the files of one that
// still writes, and remove them:
//
//   prefix + process id + "_" + six random characters + suffix
//
// The name stays short whatever file it stands for: a target name of 255 bytes still has a
// temporary beside it.

#include <string>

// Creates a new file (O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600, open for writing) of such a name in
// the folder open at dir_fd; name receives its name. The descriptor, or -1 with errno set.
int pv_create_temporary(int dir_fd, const std::string& prefix, const std::string& suffix, std::string& name);

// Removes from the folder open at dir_fd the temporaries of that prefix and suffix that processes
// which no longer run left behind: names of exactly the form above, regular files of this user
// only, never a link, another name or anything else. Each folder is looked through once per
// prefix, suffix and process; a failure is not reported (the names stay what they were).
void pv_remove_leftover_temporaries(int dir_fd, const std::string& prefix, const std::string& suffix);
