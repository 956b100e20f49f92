// Unpacking uploaded archives with tar and unzip, confined to the target
// folder: an archive with an absolute member name, a ".." component, or a
// member that is a link (which could point the next member outside) is
// refused before anything is written.
#pragma once

#include <string>

namespace agent {

// Extracts a tar archive into `dir`. Returns tar's exit status, or 2 when
// the archive cannot be listed or holds a member that would leave `dir`.
int extractTar(const std::string& archive, const std::string& dir);
// The same for a zip archive with unzip (files overwritten without asking).
int extractZip(const std::string& archive, const std::string& dir);

// True when a member name stays inside its folder (not absolute, no "..").
bool isConfinedMemberName(const std::string& name);

}  // namespace agent
