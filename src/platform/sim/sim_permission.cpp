#include "platform/sim/sim_permission.hpp"

namespace tonvik::sim {

void SimPermission::set_status(int64_t raw) {
    std::lock_guard lock(mutex_);
    status_ = raw;
}

void SimPermission::set_usage_description(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    usage_ = std::move(text);
    usage_error_.reset();
}

void SimPermission::fail_usage_description(Error e) {
    std::lock_guard lock(mutex_);
    usage_error_ = std::move(e);
}

void SimPermission::on_request(Prompt behaviour, bool grant, std::optional<int64_t> status_after) {
    std::lock_guard lock(mutex_);
    behaviour_ = behaviour;
    grant_ = grant;
    status_after_ = status_after;
}

bool SimPermission::answer(bool granted, std::optional<int64_t> status_after) {
    std::vector<std::function<void(bool)>> held;
    {
        std::lock_guard lock(mutex_);
        held.swap(held_);
        if (status_after) status_ = *status_after;
    }
    for (auto& completion : held) completion(granted);
    return !held.empty();
}

int SimPermission::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

int SimPermission::status_reads() const {
    std::lock_guard lock(mutex_);
    return status_reads_;
}

int64_t SimPermission::authorization_status() {
    std::lock_guard lock(mutex_);
    ++status_reads_;
    return status_;
}

Result<std::optional<std::string>> SimPermission::microphone_usage_description() {
    std::lock_guard lock(mutex_);
    if (usage_error_) return fail(*usage_error_);
    return usage_;
}

Result<void> SimPermission::request_access(std::function<void(bool)> completion) {
    bool grant;
    {
        std::lock_guard lock(mutex_);
        ++requests_;
        switch (behaviour_) {
            case Prompt::Fail: return fail(Error::backend("consent prompt could not be shown"));
            case Prompt::Hold: held_.push_back(std::move(completion)); return {};
            case Prompt::AnswerAtOnce: break;
        }
        grant = grant_;
        if (status_after_) status_ = *status_after_;
    }
    completion(grant);
    return {};
}

}  // namespace tonvik::sim
