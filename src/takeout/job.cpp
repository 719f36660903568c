/*
 * Serializes an import job's status to JSON, reads that status from the job's atomics and its
 * mutex-guarded text, maps an import kind name to its job, and decodes an import request. The
 * request is accepted in two shapes, a positional array or an object with named fields, and every
 * path text it carries is checked only after the whole shape has decoded.
 */
#include "takeout/job.h"

#include <fmt/core.h>

#include "core/lang.h"
#include "core/real_dir.h"
#include "core/text.h"
#include "core/time.h"

namespace velmora {

// Keys come out in insertion order, since ordered_json keeps it.
ordered_json import_status_json(const ImportStatus& s) {
    ordered_json out = ordered_json::object();
    out["running"] = s.running;
    out["paused"] = s.paused;
    out["dryRun"] = s.dryRun;
    out["status"] = s.status;
    out["total"] = s.total;
    out["processed"] = s.processed;
    out["copied"] = s.copied;
    out["skipped"] = s.skipped;
    out["failed"] = s.failed;
    out["bytes"] = s.bytes;
    return out;
}

void ImportJob::set_status(std::string text) {
    std::lock_guard lock(m_status_mutex);
    m_status = std::move(text);
}

// Each counter is loaded on its own, so the figures can come from slightly different moments; only
// the status text is read under its mutex.
ImportStatus ImportJob::snapshot() const {
    ImportStatus s;
    s.running = running.load();
    s.paused = paused.load();
    s.dryRun = dryRun.load();
    {
        std::lock_guard lock(m_status_mutex);
        s.status = m_status;
    }
    s.total = total.load();
    s.processed = processed.load();
    s.copied = copied.load();
    s.skipped = skipped.load();
    s.failed = failed.load();
    s.bytes = bytes.load();
    return s;
}

// Only "takeout" and "folder" are known; any other kind gives null, which the caller can report
// with unknown_kind_text.
std::shared_ptr<ImportJob> import_job_of(const Importers& importers, std::string_view kind) {
    if (kind == "takeout")
        return importers.takeout;
    if (kind == "folder")
        return importers.folder;
    return nullptr;
}

std::string unknown_kind_text(std::string_view kind) {
    return msgf("type d'import inconnu : {}", "unknown import type: {}", cut_text(kind, kShownNameBytes));
}

namespace {

Result<std::string> as_text(const json& v) {
    return json_as_text(v).map_error(
        [](const JsonMismatch& m) { return json_type_error(*m.found, "a string"); });
}

Result<bool> as_flag(const json& v) {
    return json_as_flag(v).map_error(
        [](const JsonMismatch& m) { return json_type_error(*m.found, "a boolean"); });
}

// A negative integer gets its own message: -3 gives "invalid value: integer `-3`, expected u64".
Result<std::uint64_t> as_u64(const json& v) {
    return json_as_u64(v).map_error([](const JsonMismatch& m) {
        if (m.negative)
            return Error{
                fmt::format("invalid value: integer `{}`, expected u64", m.found->get<std::int64_t>())};
        return json_type_error(*m.found, "u64");
    });
}

// m.item tells a non-string element apart from a value that is not a sequence at all.
Result<std::vector<std::string>> as_texts(const json& v) {
    return json_as_texts(v).map_error(
        [](const JsonMismatch& m) { return json_type_error(*m.found, m.item ? "a string" : "a sequence"); });
}

Result<ImportRequest> decode_request_fields(const json& value) {
    ImportRequest r;
    // Positional form: five or six elements, the sixth being folderMode. Four elements give
    // "invalid length 4, expected struct ImportRequest with 6 elements".
    if (value.is_array()) {
        if (value.size() < 5 || value.size() > 6)
            return fail(fmt::format("invalid length {}, expected struct ImportRequest with 6 elements",
                                    value.size()));
        ASSIGN_OR_RETURN(r.sources, as_texts(value[0]));
        ASSIGN_OR_RETURN(r.downloadDir, as_text(value[1]));
        ASSIGN_OR_RETURN(r.includeEdited, as_flag(value[2]));
        ASSIGN_OR_RETURN(r.dryRun, as_flag(value[3]));
        ASSIGN_OR_RETURN(r.threads, as_u64(value[4]));
        if (value.size() == 6) {
            ASSIGN_OR_RETURN(r.folderMode, as_flag(value[5]));
        }
        return r;
    }
    if (!value.is_object())
        return tl::unexpected(json_type_error(value, "struct ImportRequest"));
    // Keeps only the first absent key in lookup order, and folderMode is never reported. Decoding
    // goes on past an absent key, so a type error in a later field is returned before the
    // missing-field error.
    std::string missing;
    const auto field = [&](const char* key) -> const json* {
        const auto it = value.find(key);
        if (it == value.end()) {
            if (missing.empty() && std::string_view(key) != "folderMode")
                missing = key;
            return nullptr;
        }
        return &*it;
    };
    if (const json* v = field("sources")) {
        ASSIGN_OR_RETURN(r.sources, as_texts(*v));
    }
    if (const json* v = field("downloadDir")) {
        ASSIGN_OR_RETURN(r.downloadDir, as_text(*v));
    }
    if (const json* v = field("includeEdited")) {
        ASSIGN_OR_RETURN(r.includeEdited, as_flag(*v));
    }
    if (const json* v = field("dryRun")) {
        ASSIGN_OR_RETURN(r.dryRun, as_flag(*v));
    }
    if (const json* v = field("threads")) {
        ASSIGN_OR_RETURN(r.threads, as_u64(*v));
    }
    if (const json* v = field("folderMode")) {
        ASSIGN_OR_RETURN(r.folderMode, as_flag(*v));
    }
    if (!missing.empty())
        return fail(fmt::format("missing field `{}`", missing));
    return r;
}

} // namespace

// Sources are checked in order, then downloadDir; the first bad path text ends the decode.
Result<ImportRequest> decode_import_request(const json& value) {
    ASSIGN_OR_RETURN(ImportRequest r, decode_request_fields(value));
    for (const std::string& source : r.sources)
        RETURN_IF_ERROR(check_path_text(source, "sources"));
    RETURN_IF_ERROR(check_path_text(r.downloadDir, "downloadDir"));
    return r;
}

} // namespace velmora
