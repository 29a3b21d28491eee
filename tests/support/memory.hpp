#pragma once
// Resident memory of the test process, for tests that bound how much of a body is held at
// once. The peak is restarted from the present, so only what follows counts.

#include <cstddef>
#include <fstream>
#include <sstream>
#include <string>

namespace kestov::testing {

// A line of /proc/self/status such as "VmHWM:" in bytes; 0 when it cannot be read.
inline std::size_t status_bytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with(field)) continue;
    std::istringstream words(line.substr(field.size()));
    std::size_t kib = 0;
    words >> kib;
    return kib * 1024;
  }
  return 0;
}

inline std::size_t resident_bytes() { return status_bytes("VmRSS:"); }
inline std::size_t peak_resident_bytes() { return status_bytes("VmHWM:"); }

// Sets the peak back to what is resident now; false where the system does not allow it.
inline bool restart_peak() {
  std::ofstream refs("/proc/self/clear_refs");
  refs << "5";
  refs.flush();
  return refs.good();
}

}  // namespace kestov::testing
