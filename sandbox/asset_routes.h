// The media API's asset routes: registering a stored object, reading, listing and deleting assets, and
// download tickets. Every one needs a live access token. Task outputs join the registry as they become
// ready, so they are read and downloaded like any other asset.
#pragma once

#include <string>
#include <string_view>

#include "service.h"
#include "state.h"

namespace kelto::sandbox {

// The state must outlive the service.
void addAssetRoutes(Service& api, State& state);

// The bytes the sandbox makes for a task output of the model, and their media type: a short silent WAV
// for speech, a 1×1 PNG for images, an MP4 file-type box for video.
std::pair<std::string, std::string> outputContent(std::string_view modelId);

// Adds the outputs of tasks that became ready since the last look to the registry.
void syncOutputs(Assets& assets, Uploads& uploads, Tasks& tasks, Time now);

}  // namespace kelto::sandbox
