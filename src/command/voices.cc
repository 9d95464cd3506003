// `voices <subcommand>`: the user's personal voices, their preparation, training quote, training and
// preview. Declared ahead of its runner: until it has one, only option names are checked and the group
// answers CAPABILITY_NOT_READY.
#include "command/group.h"

namespace kelto::command {

namespace {

// A later --after or --limit of list replaces an earlier one; the other subcommands refuse a repeated
// option.
constexpr Option kListOptions[] = {{.name = "--after", .repeats = true},
                                   {.name = "--limit", .repeats = true}};
constexpr Option kCreateOptions[] = {
    {"--model"}, {"--asset"}, {"--options"}, {"--input"}, {"--idempotency-key"}};
constexpr Option kPrepareOptions[] = {
    {"--expected-generation"}, {"--asset"}, {"--options"}, {"--input"}, {"--idempotency-key"}};
constexpr Option kTrainingQuoteOptions[] = {{"--generation"}, {"--budget-points"}};
constexpr Option kTrainOptions[] = {{"--input"}, {"--idempotency-key"}};
constexpr Option kPreviewOptions[] = {{"--generation"}};
constexpr std::string_view kVoiceId[] = {"<音色ID>"};

constexpr Subcommand kSubcommands[] = {
    {.name = "create", .options = kCreateOptions},
    {.name = "prepare", .options = kPrepareOptions, .positionals = kVoiceId},
    {.name = "list", .options = kListOptions},
    {.name = "get", .positionals = kVoiceId},
    {.name = "preview", .options = kPreviewOptions, .positionals = kVoiceId},
    {.name = "training-quote", .options = kTrainingQuoteOptions, .positionals = kVoiceId},
    {.name = "train", .options = kTrainOptions, .positionals = kVoiceId},
    {.name = "retrain", .options = kTrainOptions, .positionals = kVoiceId},
};

}  // namespace

// Settings::MediaApi until the runner lands; the runner signs in, so it will need the sign-in settings.
extern constinit const Group voicesGroup = {"voices", kSubcommands, Settings::MediaApi};

}  // namespace kelto::command
