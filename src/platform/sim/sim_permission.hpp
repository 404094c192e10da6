// The simulated microphone authorization: a scripted AVFoundation status,
// usage description and consent prompt that answers at once, later (when
// the test says so) or never.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mic/permission_provider.hpp"

namespace tonvik::sim {

class SimPermission final : public mic::PermissionProvider {
public:
    enum class Prompt : uint8_t { AnswerAtOnce, Hold, Fail };

    void set_status(int64_t raw);
    void set_usage_description(std::optional<std::string> text);
    void fail_usage_description(Error e);
    // What request_access does: answer at once with `grant` (setting the
    // status to `status_after` when given), hold the completion until
    // answer(), or fail.
    void on_request(Prompt behaviour, bool grant = true, std::optional<int64_t> status_after = std::nullopt);
    // Completes every held prompt; false when none was held.
    bool answer(bool granted, std::optional<int64_t> status_after = std::nullopt);
    int requests() const;
    int status_reads() const;

    int64_t authorization_status() override;
    Result<std::optional<std::string>> microphone_usage_description() override;
    Result<void> request_access(std::function<void(bool)> completion) override;

private:
    mutable std::mutex mutex_;
    int64_t status_ = 3;
    std::optional<std::string> usage_ = std::string("Records audio for transcription");
    std::optional<Error> usage_error_;
    Prompt behaviour_ = Prompt::AnswerAtOnce;
    bool grant_ = true;
    std::optional<int64_t> status_after_;
    std::vector<std::function<void(bool)>> held_;
    int requests_ = 0;
    int status_reads_ = 0;
};

}  // namespace tonvik::sim
