/*
 * Byte-exact layouts for listing files, reading them in chunks and reporting disk state. With
 * packing on, each field starts where the one before it ends, and the asserts at the end stop the
 * build when an edit changes a struct's size. The structs hold no pointers, so a message can be
 * copied to or from raw bytes whole.
 */
#pragma once

#include <cstdint>

// The disk messages between nubrix and the co-processor, little-endian and
// packed as the co-processor lays them out.
namespace DiskAccess {

#pragma pack(push, 1)

struct msg_disk_request_filelist { // 144
    uint32_t transId;
    uint32_t excludeUploadedFiles;
    uint32_t status;
};

// Adds up to 4 + 8 + 110 + 1 + 1 + 16 + 4 = 144 bytes. Packing puts size at offset 4, so copy the
// value out rather than take a uint64_t pointer to it.
struct disk_file_record {
    uint32_t uniqueFileId;
    uint64_t size;
    char name[110];
    uint8_t type;
    uint8_t isUploaded;
    uint32_t cloudId[4];
    int32_t time;
};

constexpr uint16_t kMaxListRecords = 7;

// The array has its full length whatever count says, so status stays at offset 8 + 7 * 144 = 1016.
struct msg_disk_list_files { // 145
    uint32_t transId;
    uint16_t count;
    uint16_t more;
    disk_file_record records[kMaxListRecords];
    uint32_t status;
};

struct msg_disk_notify_newfile { // 146
    disk_file_record record;
    uint32_t status;
};

struct msg_disk_request_readfilechunk { // 147
    uint32_t transId;
    uint32_t uFileId;
    uint32_t offsetLow;
    uint32_t offsetHigh;
    uint32_t length;
    uint32_t status;
};

struct msg_disk_read_filechunk { // 148, with the data's DMA buffer
    uint32_t resultA;
    uint32_t resultB;
    uint32_t reserved0[2];
    uint32_t transId;
    uint32_t uFileId;
    uint32_t reserved1;
};

struct msg_disk_update_status { // 149
    uint32_t isPresent;
    uint32_t isReadAvail;
    uint32_t isWriteAvail;
    uint32_t status;
};

struct msg_disk_notify_uploaded { // 150
    uint32_t uFileId;
    uint32_t isUploaded;
    uint32_t status;
};

struct msg_disk_set_cloudid { // 151
    uint32_t uFileId;
    uint32_t cloudId[4];
    uint32_t hyphenPositions;
    uint32_t status;
};

#pragma pack(pop)

// These catch a changed size only: swapping two fields of equal width still builds but breaks the
// exchange.
static_assert(sizeof(msg_disk_request_filelist) == 12, "3 words");
static_assert(sizeof(disk_file_record) == 144, "one file record");
static_assert(sizeof(msg_disk_list_files) == 1020, "a batch of seven records");
static_assert(sizeof(msg_disk_notify_newfile) == 148, "a record and its status");
static_assert(sizeof(msg_disk_request_readfilechunk) == 24, "6 words");
static_assert(sizeof(msg_disk_read_filechunk) == 28, "7 words");
static_assert(sizeof(msg_disk_update_status) == 16, "4 words");
static_assert(sizeof(msg_disk_notify_uploaded) == 12, "3 words");
static_assert(sizeof(msg_disk_set_cloudid) == 28, "7 words");

} // namespace DiskAccess
