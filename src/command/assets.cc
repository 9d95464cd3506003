// `assets <subcommand>`: uploads registered as assets, and reading, downloading and deleting them.
// Declared ahead of its runner: until it has one, only option names are checked and the group answers
// CAPABILITY_NOT_READY.
#include "command/group.h"

namespace kelto::command {

namespace {

// A later occurrence of an option replaces an earlier one.
constexpr Option kUploadOptions[] = {{.name = "--file", .repeats = true, .required = true},
                                     {.name = "--key", .repeats = true, .required = true}};
constexpr Option kListOptions[] = {{.name = "--after", .repeats = true},
                                   {.name = "--limit", .repeats = true}};
constexpr Option kDownloadOptions[] = {{.name = "--output", .repeats = true, .required = true},
                                       {.name = "--overwrite", .takesValue = false, .repeats = true}};
constexpr std::string_view kResumeId[] = {"<恢复编号>"};
constexpr std::string_view kAssetId[] = {"<素材ID>"};

constexpr Subcommand kSubcommands[] = {
    {.name = "upload", .options = kUploadOptions},
    {.name = "resume", .positionals = kResumeId},
    {.name = "abort", .positionals = kResumeId},
    {.name = "list", .options = kListOptions},
    {.name = "get", .positionals = kAssetId},
    {.name = "download", .options = kDownloadOptions, .positionals = kAssetId},
    {.name = "delete", .positionals = kAssetId},
};

}  // namespace

// Settings::MediaApi until the runner lands; the runner signs in, so it will need the sign-in settings.
extern constinit const Group assetsGroup = {"assets", kSubcommands, Settings::MediaApi};

}  // namespace kelto::command
