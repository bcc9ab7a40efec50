// Upload sessions of the model service and the resumable upload of one file.
#include "models/artifact_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "models/artifact_checkpoint.hpp"
#include "models/artifact_parts.hpp"
#include "utils/digest.hpp"
#include "utils/fd.hpp"
#include "utils/text.hpp"

namespace vv::models {

namespace {

// Looked for in the displayed text of a failure, beside "429", to tell a full service from other
// refusals.
constexpr const char* kAdmissionCode = "MODEL_ARTIFACT_UPLOAD_ADMISSION_LIMIT";
// Appended straight to the failure's own text, hence the leading space.
constexpr const char* kAdmissionHint =
    " Hint: the server allows only a couple of concurrent large uploads per model \u2014 upload shards one at a "
    "time, or abort stale sessions with abort_model_artifact_upload_session().";
constexpr size_t kHashBlock = 8 * 1024 * 1024;

// The get and abort calls use this path as it is and the complete call appends "/complete".
// Creation posts to the parent path, since no upload id exists yet.
std::string session_path(const std::string& model_id, int32_t inference_id, const std::string& upload_id) {
    return inference_files_path(model_id, inference_id) + "/upload-session/" + upload_id;
}

// SHA-256 of the file's content, read in blocks of 8 MiB.
std::string file_sha256(const std::string& path) {
    utils::files::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) throw value_error("Cannot open file " + path + ": " + utils::text::os_error(errno));
    utils::digest::Hasher hasher(utils::digest::Algorithm::Sha256);
    // A non-zero result is an error number, so a file that could be read only in part ends in an
    // OSError instead of a digest of the bytes read so far.
    if (int error = hasher.update_from_fd(fd.get(), kHashBlock))
        throw Error(Exc::OSError, "Failed to hash " + path + ": " + utils::text::os_error(error));
    return hasher.hex_digest();
}

// Runs `step` and passes over a failure of the service it reports.
template <class F>
void ignoring_failure(F&& step) {
    // Only Error is held back here. An exception of an unrelated type still leaves the call.
    try {
        step();
    } catch (const Error&) {
    }
}

// Runs `step`; on failure runs `cleanup` and lets the failure through. An
// interrupt ends the call at once: no cleanup request, so the checkpoint
// stays good for a resume.
template <class F, class C>
auto with_cleanup(F&& step, C&& cleanup) {
    // The return type is deduced from the step, so the same helper serves the part upload, which
    // returns nothing, and the complete request, which returns its answer. The two specific
    // handlers must stand before the general one, which would otherwise run the cleanup for them
    // too.
    try {
        return step();
    } catch (const Interrupted&) {
        throw;
    } catch (abi::__forced_unwind&) {
        // Thread cancellation unwinds with this exception, and the runtime ends the process if a
        // handler does not throw it on.
        throw;
    } catch (...) {
        // An exception leaving the cleanup would replace the failure being handled, which is why
        // the abort request passed in below is wrapped in ignoring_failure.
        cleanup();
        throw;
    }
}

// The session to continue, from the checkpoint, when it still matches the
// file and the service still holds it open.
struct Resumed {
    std::string upload_id;
    uint64_t part_size;
    // ETag by part number; empty for a session just created, so that all parts are sent.
    PartsDone done;
};

std::optional<Resumed> resume_from_checkpoint(client::ApiClient& api, const std::string& model_id, int32_t inference_id,
                                              const std::filesystem::path& checkpoint, uint64_t bytes, uint64_t mtime) {
    std::optional<UploadState> state = read_checkpoint(checkpoint);
    if (!state) return std::nullopt;
    // Size or modification time differ, so the stored ETags may belong to other content; the state
    // is dropped and the caller starts afresh.
    if (!checkpoint_matches_file(*state, bytes, mtime)) {
        remove_checkpoint(checkpoint);
        return std::nullopt;
    }
    // Stays empty when the lookup fails. The checkpoint file is then left in place, unlike after a
    // mismatch, and the caller goes on to a new session whose sink is given the same path.
    std::optional<utils::json::Json> session;
    ignoring_failure(
        [&] { session = get_model_artifact_upload_session(api, model_id, inference_id, state->upload_id); });
    if (!session) return std::nullopt;
    if (!checkpoint_matches_session(*state, *session)) {
        remove_checkpoint(checkpoint);
        return std::nullopt;
    }
    Resumed r{state->upload_id, state->part_size, {}};
    for (CheckpointPart& p : state->parts) r.done[p.number] = std::move(p.etag);  // the last pair of a number wins
    return r;
}

// Creates the session, waiting 5, 10, 20, 40 and 60 seconds while the
// service has no free upload slot (when asked to wait).
utils::json::Json create_with_admission_waits(client::ApiClient& api, const std::string& model_id, int32_t inference_id,
                                              const std::string& file_name, uint64_t bytes,
                                              std::optional<int32_t> category,
                                              const std::optional<std::string>& checksum, bool wait_for_slot,
                                              const utils::retry::Timing& timing) {
    // The attempt number starts at 0. With waiting on, attempts 0 to 4 lead to a wait (5 + 10 + 20
    // + 40 + 60 = 135 seconds in all) and a refusal of the sixth request is final. With waiting
    // off, the first refusal is final.
    const uint32_t waits = wait_for_slot ? 5 : 0;
    return utils::retry::retry(
        utils::retry::Backoff{5.0, 5, 60.0},
        [&] {
            return create_model_artifact_upload_session(api, model_id, inference_id, file_name, bytes, category,
                                                        checksum);
        },
        [&](uint32_t attempt) {
            // Reads the exception in flight, so this predicate works only while the retry helper
            // is handling the failure.
            std::optional<std::string> shown = displayed_service_failure();
            // Failures that are not about admission, and those that are not an Error, are not
            // retried and get no hint.
            if (!shown || (shown->find("429") == std::string::npos && shown->find(kAdmissionCode) == std::string::npos))
                return false;
            if (attempt < waits) return true;
            throw runtime_error(*shown + kAdmissionHint);
        },
        timing);
}

}  // namespace

std::string inference_files_path(const std::string& model_id, int32_t inference_id) {
    return "/model-micro-services/v2/models/inferences/files/" + model_id + "/" + std::to_string(inference_id);
}

// Works from the end of the path backwards, with `end` marking what is still unread. For "a/b/./"
// it drops the empty piece after the last slash, then ".", and returns "b".
std::optional<std::string> final_component(std::string_view path) {
    size_t end = path.size();
    while (end > 0) {
        size_t slash = path.rfind('/', end - 1);
        size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
        std::string_view part = path.substr(begin, end - begin);
        // A "." at the very start is not passed over, because nothing stands before it to take a
        // name from; "." and "./" therefore give none.
        if (part.empty() || (part == "." && begin != 0)) {
            if (slash == std::string_view::npos) break;
            end = slash;
            continue;
        }
        if (part == "." || part == "..") break;
        return std::string(part);
    }
    return std::nullopt;
}

std::optional<std::string> displayed_service_failure() {
    try {
        // Throws the current exception again to sort it by type. Called with no exception being
        // handled, this would terminate the process.
        throw;
    } catch (const Error& e) {
        return e.displayed();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        // The caller's exception is still active after this return, so it can go on unchanged.
        return std::nullopt;
    }
}

utils::json::Json get_model_artifact_upload_session(client::ApiClient& api, const std::string& model_id,
                                                    int32_t inference_id, const std::string& upload_id) {
    return api.call(client::ServiceRequest::get(session_path(model_id, inference_id, upload_id))).json();
}

utils::json::Json abort_model_artifact_upload_session(client::ApiClient& api, const std::string& model_id,
                                                      int32_t inference_id, const std::string& upload_id) {
    return api.call(client::ServiceRequest::del(session_path(model_id, inference_id, upload_id))).json();
}

utils::json::Json create_model_artifact_upload_session(client::ApiClient& api, const std::string& model_id,
                                                       int32_t inference_id, const std::string& file_name,
                                                       uint64_t bytes, std::optional<int32_t> category,
                                                       const std::optional<std::string>& checksum) {
    // The name is checked before any request is made. Two dots are refused anywhere in it, so
    // "a..b" fails as well as "..".
    if (file_name.empty() || file_name.find('/') != std::string::npos || file_name.find('\\') != std::string::npos ||
        file_name.find("..") != std::string::npos)
        throw value_error("file_name must be a bare name without path separators or '..'");
    if (bytes == 0) throw value_error("bytes_expected must be greater than 0");
    if (category && (*category < 1 || *category > 5)) throw value_error(kCategoryMessage);
    utils::json::Json body = {{"bytesExpected", bytes}, {"fileName", file_name}};
    // Optional fields are left out of the body when not given, rather than sent as null.
    if (checksum) body["checksumSha256"] = *checksum;
    if (category) body["fileCategory"] = *category;
    return api
        .call(client::ServiceRequest::post(inference_files_path(model_id, inference_id) + "/upload-session")
                  .json(utils::json::dump(body)))
        .json();
}

utils::json::Json complete_model_artifact_upload_session(client::ApiClient& api, const std::string& model_id,
                                                         int32_t inference_id, const std::string& upload_id,
                                                         const std::vector<std::pair<int32_t, std::string>>& parts) {
    // Not reached by the upload procedure for an empty file, since creating a session already
    // refuses a size of 0.
    if (parts.empty()) throw value_error("parts must not be empty");
    utils::json::Json list = utils::json::Json::array();
    for (const auto& [number, etag] : parts) list.push_back({{"etag", etag}, {"partNumber", number}});
    return api
        .call(client::ServiceRequest::post(session_path(model_id, inference_id, upload_id) + "/complete")
                  .json(utils::json::dump(utils::json::Json{{"parts", std::move(list)}})))
        .json();
}

utils::json::Json upload_model_artifact_session_with(client::ApiClient& api, const std::string& model_id,
                                                     int32_t inference_id, const std::string& file_path,
                                                     UploadSessionOptions options, const utils::retry::Timing& timing) {
    // Size and modification time are taken once here. The part layout, the checkpoint and the
    // resume check all use these same values for the rest of the call.
    struct stat st {};
    if (::stat(file_path.c_str(), &st) != 0)
        throw value_error("Cannot read file " + file_path + ": " + utils::text::os_error(errno));
    const uint64_t bytes = static_cast<uint64_t>(st.st_size);
    const uint64_t mtime = mtime_seconds(st.st_mtim.tv_sec);
    std::optional<std::string> name = final_component(file_path);
    // JSON text has to be UTF-8, so a name in another encoding gets the fixed name, as does a path
    // with no final component, such as one ending in "..".
    const std::string file_name = name && utils::text::is_valid_utf8(*name) ? *name : "artifact.bin";
    const std::filesystem::path checkpoint = checkpoint_path(model_id, inference_id, file_path, bytes, mtime);

    std::optional<Resumed> session;
    // With resume off an existing checkpoint is not read, yet the sink below still receives its
    // path, so this upload saves its progress as well.
    if (options.resume) session = resume_from_checkpoint(api, model_id, inference_id, checkpoint, bytes, mtime);

    if (!session) {
        std::optional<std::string> checksum;
        // Hashing reads the whole file, so it is done only for a new session; a resumed one skips
        // it.
        if (options.checksum) checksum = file_sha256(file_path);
        utils::json::Json answer =
            create_with_admission_waits(api, model_id, inference_id, file_name, bytes, options.file_category, checksum,
                                        options.wait_for_slot, timing);
        // An answer that is not an object yields the end iterator, so one test covers a wrong
        // shape and a missing key.
        auto upload_id = answer.is_object() ? answer.find("uploadId") : answer.end();
        if (upload_id == answer.end() || !upload_id->is_string())
            throw value_error("Upload session response has no uploadId");
        auto part_size = answer.find("partSize");
        // PartLayout divides by this value, so zero must not get through; negative and fractional
        // numbers are refused as well.
        if (part_size == answer.end() || !part_size->is_number_unsigned() || part_size->get<uint64_t>() == 0)
            throw value_error("Upload session response has no usable partSize");
        session = Resumed{upload_id->get<std::string>(), part_size->get<uint64_t>(), {}};
    }

    const StateSink sink(checkpoint, session->upload_id, file_name, bytes, mtime, session->part_size);
    // Fills session->done in place. A failure, including one thrown by the progress callback,
    // aborts the session and drops the checkpoint, so a later call begins anew.
    with_cleanup(
        [&] {
            upload_parts(api, model_id, inference_id, session->upload_id, file_path, bytes, session->part_size,
                         session->done, sink, options.max_retries, options.on_progress, timing);
        },
        [&] {
            // A failed abort is passed over so that the checkpoint is still removed and the caller
            // sees the upload's own failure.
            ignoring_failure(
                [&] { abort_model_artifact_upload_session(api, model_id, inference_id, session->upload_id); });
            remove_checkpoint(checkpoint);
        });

    // Includes the parts carried over from the checkpoint, because the complete request has to
    // name them along with those sent now.
    std::vector<std::pair<int32_t, std::string>> parts(session->done.begin(), session->done.end());
    // A failure here removes the checkpoint but sends no abort request. After an interrupt the
    // checkpoint stays with the sent parts in it, so a resumed call can go straight to completing.
    return with_cleanup(
        [&] {
            utils::json::Json answer =
                complete_model_artifact_upload_session(api, model_id, inference_id, session->upload_id, parts);
            // Removed only once the answer is in hand; doing it earlier would lose the resume
            // point if the request were interrupted.
            remove_checkpoint(checkpoint);
            return answer;
        },
        [&] { remove_checkpoint(checkpoint); });
}

}  // namespace vv::models
