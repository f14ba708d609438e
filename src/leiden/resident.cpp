/*
 * Reads the second whitespace-separated field of a statm-style file as resident pages, converted
 * to GB at 4096 bytes a page; 0.0 on failure.
 */
#include "leiden/resident.hpp"

#include <cstdlib>
#include <fstream>
#include <string>

namespace morva::leiden {

double resident_gb_from(const char* path) {
  std::ifstream file(path);
  std::string size, resident;
  if (!(file >> size >> resident)) return 0.0;
  char* end = nullptr;
  const double pages = std::strtod(resident.c_str(), &end);
  // An unparsable field or trailing text such as "12x" gives 0.0 instead of a partial number.
  if (end == resident.c_str() || *end != '\0') return 0.0;
  return pages * 4096.0 / 1e9;
}

double resident_gb() { return resident_gb_from("/proc/self/statm"); }

}  // namespace morva::leiden
