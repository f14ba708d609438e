// Resident memory of the process, for the profile lines.
#pragma once

namespace morva::leiden {

// Resident set size in GB (1e9 bytes): the second field of /proc/self/statm (resident pages)
// times 4096. 0.0 when the file cannot be read or the field is missing or not a number.
double resident_gb();

// The same, reading `path` instead of /proc/self/statm (for tests).
double resident_gb_from(const char* path);

}  // namespace morva::leiden
