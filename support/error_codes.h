// The status codes the library reports, by name. Their texts are the message table's
// (errors.cc); the system's own failures are mapped onto the first group by files.cc.
#pragma once

#include <cstdint>

namespace zorva {

// Codes of the operating system and the file routines.
constexpr uint16_t kFileNotFound = 2;
constexpr uint16_t kPathNotFound = 3;
constexpr uint16_t kTooManyOpenFiles = 4;
constexpr uint16_t kAccessDenied = 5;
constexpr uint16_t kInvalidHandle = 6;
constexpr uint16_t kSystemOutOfMemory = 8;
constexpr uint16_t kInvalidMemoryBlock = 9;
constexpr uint16_t kInvalidAccessCode = 12;
constexpr uint16_t kDataInvalid = 13;
constexpr uint16_t kWriteFault = 29;
constexpr uint16_t kReadFault = 30;
constexpr uint16_t kGeneralFailure = 31;
constexpr uint16_t kSharingViolation = 32;
constexpr uint16_t kLockViolation = 33;
constexpr uint16_t kSharingBufferExceeded = 36;
constexpr uint16_t kFileExists = 80;
constexpr uint16_t kSystemInvalidParameter = 87;
constexpr uint16_t kDiskReadError = 100;  // also a read that ends before its count
constexpr uint16_t kDiskFull = 101;
constexpr uint16_t kFileNotOpen = 103;
constexpr uint16_t kInvalidNumericFormat = 106;
constexpr uint16_t kNegativeSeek = 131;

// Codes of the table engine.
constexpr uint16_t kFileMustBeLocked = kAccessDenied;  // an append to a shared table
constexpr uint16_t kNotADatabase = 210;
constexpr uint16_t kInvalidFieldType = 211;
constexpr uint16_t kInvalidRecordNumber = 212;
constexpr uint16_t kUnexpectedEnd = 213;
constexpr uint16_t kNoDatabaseInUse = 215;
constexpr uint16_t kNotEnoughMemory = 217;
constexpr uint16_t kInvalidParameter = 220;
constexpr uint16_t kNoFields = 222;
constexpr uint16_t kCyclicalRelationship = 224;
constexpr uint16_t kExclusiveUseRequired = 225;
constexpr uint16_t kInvalidSize = 266;
constexpr uint16_t kVirtualManagerMissing = 1101;

}  // namespace zorva
