// Manifest files: any bytes load into an App or give an error, as a
// directory load takes them; a loaded app's paths follow from its ID.
#include "check.hpp"
#include "common/desktopplugins/internal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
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
