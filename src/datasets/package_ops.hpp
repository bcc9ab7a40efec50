// Dataset version downloads into the local cache: the single version archive,
// the version package (sharded, or the archive as a fallback) and its
// manifest. Both downloads answer from a complete cache directory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "client/api_client.hpp"
#include "records/datasets_model.hpp"
#include "utils/json.hpp"

namespace vv::datasets {

// Which version to download and where. The dataset is found by id (which
// wins) or name; the version by version_id (when not 0) or version_no (when
// not empty). The cache directory "{dataset name}_{version number}" lies in
// dataset_path when that is given and not empty, else in
// ~/cache/velta-framework/datasets.
struct VersionDownload {
    std::optional<int32_t> dataset_id;
    std::optional<std::string> dataset_name;
    std::optional<int32_t> version_id;
    std::optional<std::string> version_no;
    std::optional<std::string> dataset_path;
};

// GET ".../versions/archive/{dataset id}/{version number}" into the cache.
// Download failures are ValueError with the download's text (and a hint
// towards the package download when it holds "404").
records::DatasetDownloadDetails download_dataset_version_archive(client::ApiClient& client,
                                                                 const VersionDownload& request);

// The version package: its manifest decides between the shards and the
// single archive; a manifest request that fails with "404" or "not found"
// (any ASCII case) in its displayed failure falls back to the archive.
records::DatasetDownloadDetails download_dataset_version_package(client::ApiClient& client,
                                                                 const VersionDownload& request);

// The manifest reply, unchanged.
utils::json::Json get_dataset_version_package_manifest(client::ApiClient& client, int32_t dataset_id,
                                                       const std::string& version_no);

}  // namespace vv::datasets
