// Shared set-up of the fuzz targets: the engine started once, with the exception policy,
// so every reported error comes back as an EZorvaError instead of a halt.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "zorva.h"

namespace zorva::fuzzing {

inline void StartOnce() {
  static bool started = false;
  if (started) return;
  started = true;
  StartEngine();
  RaiseOnError = true;
}

// A scratch file of this process for inputs that must come from a file.
inline const std::string& ScratchPath() {
  static const std::string path = [] {
    std::atexit([] { std::remove(ScratchPath().c_str()); });
    return "/tmp/zorva-fuzz-" + std::to_string(getpid()) + ".dbf";
  }();
  return path;
}

inline bool WriteScratch(const uint8_t* data, size_t size) {
  FILE* file = std::fopen(ScratchPath().c_str(), "wb");
  if (!file) return false;
  const bool ok = std::fwrite(data, 1, size, file) == size;
  return std::fclose(file) == 0 && ok;
}

// The size of the typed buffer for the table's fields.
inline size_t TypedBufferSize(const TDbfTable& table) { return zorva::TypedBufferSize(table); }

}  // namespace zorva::fuzzing
