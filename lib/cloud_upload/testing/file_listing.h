#pragma once

// Test support: what a disk backend lists, kept whole. Only tests and the
// upload probe include this.
//
//   Testing::FileListing listing;
//   disk.requestFileList(false, "PROXY", &listing);   // the local backend answers at once
//   EXPECT_TRUE(listing.find("A001.MOV")->isUploaded);

#include <string>
#include <vector>

#include "disk_access/disk_access_interface.h"

namespace Testing {

class FileListing : public DiskAccess::Interface::Observer {
public:
    StatusT onReadFileChunkAck(StatusT, uint32_t) override { return STATUS_OK; }
    StatusT onReadFileChunk(const void*, uint32_t, uint32_t, uint64_t) override { return STATUS_OK; }
    StatusT onListFilesAck(StatusT) override { return STATUS_OK; }
    StatusT onListFiles(const std::vector<DiskAccess::FileInfo>& batch, bool) override
    {
        files.insert(files.end(), batch.begin(), batch.end());
        return STATUS_OK;
    }
    // Null when not listed.
    const DiskAccess::FileInfo* find(const std::string& name) const
    {
        for (const auto& file : files)
            if (file.name == name)
                return &file;
        return nullptr;
    }

    std::vector<DiskAccess::FileInfo> files;
};

} // namespace Testing
