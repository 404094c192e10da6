#include "pipewire_session.hpp"

#include "engine/platform_registry.hpp"
#include "platform/pipewire/install.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace tonvik::pipewire::test {

namespace {

struct Session {
    std::optional<std::string> failure;
    std::string directory;

    Session() {
        for (const char* binary : {"pipewire", "wireplumber", "pipewire-pulse", "pw-play", "pactl"}) {
            const std::string probe = std::string("command -v ") + binary + " >/dev/null 2>&1";
            if (std::system(probe.c_str()) != 0) {
                failure = std::string("PipeWire is not installed (") + binary + " missing)";
                return;
            }
        }
        const std::string command =
            std::string(TONVIK_SOURCE_DIR "/scripts/pipewire-session start --owner ") + std::to_string(::getpid());
        FILE* out = ::popen(command.c_str(), "r");
        if (!out) {
            failure = "could not run scripts/pipewire-session";
            return;
        }
        std::string text;
        char buf[512];
        while (size_t n = std::fread(buf, 1, sizeof buf, out)) text.append(buf, n);
        if (::pclose(out) != 0) {
            failure = "scripts/pipewire-session start failed";
            return;
        }
        // Lines look like "NAME=value; export NAME".
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line)) {
            const auto eq = line.find('=');
            const auto semi = line.find(';');
            if (eq == std::string::npos || semi == std::string::npos || semi < eq) continue;
            const std::string name = line.substr(0, eq);
            const std::string value = line.substr(eq + 1, semi - eq - 1);
            ::setenv(name.c_str(), value.c_str(), 1);
            if (name == "TONVIK_PW_SESSION") directory = value;
        }
        if (directory.empty()) failure = "scripts/pipewire-session printed no session";
    }

    ~Session() {
        if (directory.empty()) return;
        const std::string command =
            std::string(TONVIK_SOURCE_DIR "/scripts/pipewire-session stop ") + directory + " >/dev/null 2>&1";
        (void)std::system(command.c_str());
    }
};

Session& session() {
    static Session s;
    return s;
}

}  // namespace

const std::optional<std::string>& session_failure() { return session().failure; }

bool restart_daemons() {
    if (session().directory.empty()) return false;
    return run_command(std::string(TONVIK_SOURCE_DIR "/scripts/pipewire-session restart ") + session().directory +
                       " >/dev/null 2>&1") == 0;
}

bool signal_daemon(const std::string& name, int signal) {
    if (session().directory.empty()) return false;
    // Lines look like "PID START-TIME LABEL".
    std::ifstream pids(session().directory + "/pids");
    long pid = 0;
    std::string started, label;
    while (pids >> pid >> started >> label) {
        if (label == name) return ::kill(pid_t(pid), signal) == 0;
    }
    return false;
}

int run_command(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string command_output(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[256];
        if (std::fgets(buf, sizeof buf, p)) out = buf;
        ::pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

void PipeWireTest::SetUp() {
    if (const auto& failure = session_failure()) GTEST_FAIL() << "no private PipeWire session: " << *failure;
}

void PipeWirePlatformTest::SetUp() {
    PipeWireTest::SetUp();
    if (!HasFatalFailure()) install_pipewire_platform();
}

void PipeWirePlatformTest::TearDown() { install_platform(Platform{}); }

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace tonvik::pipewire::test
