// Manifest files: any bytes load into an App or give an error, as a
// directory load takes them; a loaded app's paths follow from its ID. The
// fast scanner, wherever it takes the bytes, gives exactly what the full
// reader gives: the same manifest, or the same error. A record reused from
// input to input, zeroed by its field log, decodes as a fresh one.
#include "check.hpp"
#include "common/desktopplugins/decoder.hpp"
#include "common/desktopplugins/internal.hpp"

namespace {

std::string outcome(const Result<void>& r) {
    return r ? "ok" : r.error().message();
}

void sameAsFullReader(std::string_view bytes) {
    desktopplugins::Manifest fast, full;
    const auto scanned = desktopplugins::scanManifest(bytes, fast);
    if (!scanned) return;
    const auto parsed = desktopplugins::parseManifest(bytes, full);
    fuzzcheck::Require(outcome(*scanned) == outcome(parsed),
                       "the scanner's outcome is the full reader's");
    if (!parsed) return;
    fuzzcheck::Require(fast == full, "the scanner's manifest is the full reader's");
    fuzzcheck::Require(outcome(desktopplugins::ValidateManifest(fast)) ==
                           outcome(desktopplugins::ValidateManifest(full)),
                       "the scanner's manifest validates as the full reader's");
}

// The record keeps what the last input left; the log must take all of it.
void reusedRecord(std::string_view bytes) {
    static desktopplugins::Manifest record;
    static desktopplugins::FieldLog log;
    log.zero(record);
    fuzzcheck::Require(record == desktopplugins::Manifest{}, "the log zeroes the record");
    desktopplugins::Manifest fresh;
    const auto reused = desktopplugins::decodeManifestInto(bytes, record, &log);
    fuzzcheck::Require(outcome(reused) == outcome(desktopplugins::decodeManifestInto(bytes, fresh)),
                       "a reused record decodes as a fresh one");
    fuzzcheck::Require(record == fresh, "a reused record holds what a fresh one holds");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    sameAsFullReader(fuzzcheck::Bytes(data, size));
    reusedRecord(fuzzcheck::Bytes(data, size));
    desktopplugins::App app;
    const auto loaded =
        desktopplugins::loadBytesInto(fuzzcheck::Bytes(data, size), "/apps.d/x.json", app);
    if (!loaded) {
        fuzzcheck::Require(!loaded.error().message().empty(), "a refusal says why");
        return 0;
    }
    fuzzcheck::Require(app.BasePath == "/apps/" + app.Manifest.ID + "/", "base path from the ID");
    fuzzcheck::Require(app.APIBase == app.BasePath + "api/", "API base under the base path");
    fuzzcheck::Require(desktopplugins::ValidateManifest(app.Manifest).has_value(),
                       "a loaded manifest stays valid");
    return 0;
}
