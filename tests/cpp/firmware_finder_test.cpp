// Firmware resolution and the HTTPS client, against HTTPS servers on
// 127.0.0.1 whose certificates are made when the suite starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/env.hpp"
#include "platform/http.hpp"
#include "process/firmware_finder.hpp"
#include "support/saved_env.hpp"
#include "support/temp_dir.hpp"

// Declared here for posix_spawnp below, so each child starts with this process's environment as it
// stands at spawn time.
extern char** environ;

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::put_env;
using testing::read_file;
using testing::SavedEnv;
using testing::TempDir;
using testing::write_file;

// Paths under /<mode>/raw/main/<name>. "files" serves <name> from the serving
// folder (404 when absent); the other modes misbehave in one way each.
constexpr const char* SERVER_SCRIPT = R"PY(
import http.server, os, ssl, sys, threading, time, urllib.parse

serve_dir, certfile, keyfile, portfile, logfile = sys.argv[1:6]
parent = os.getppid()
log_lock = threading.Lock()

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, code, body=b"", headers=()):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        with log_lock, open(logfile, "a") as f:
            f.write(self.path + "\n")
        _, mode, rest = (self.path.split("/", 2) + ["", ""])[:3]
        prefix = "raw/main/"
        name = urllib.parse.unquote(rest[len(prefix):]) if rest.startswith(prefix) else None
        port = self.server.server_address[1]
        if mode == "half":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"x" * 500)
            self.close_connection = True
        elif mode == "huge":
            self.send_response(200)
            self.send_header("Content-Length", str(1 << 40))
            self.end_headers()
            self.close_connection = True
        elif mode == "nolength":
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(b"y" * 1000)
            self.close_connection = True
        elif mode == "stall":
            time.sleep(100)
            self.reply(200, b"late")
        elif mode == "slowbody":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"z" * 10)
            self.wfile.flush()
            time.sleep(100)
            self.close_connection = True
        elif mode == "redirect":
            self.reply(302, headers=[("Location", "/files/" + rest)])
        elif mode == "redirect-plain":
            self.reply(302, headers=[("Location", "http://127.0.0.1:%d/files/%s" % (port, rest))])
        elif mode == "files" and name is not None and os.path.isfile(os.path.join(serve_dir, name)):
            with open(os.path.join(serve_dir, name), "rb") as f:
                self.reply(200, f.read())
        else:
            self.reply(404, b"not found")

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(certfile, keyfile)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
with open(portfile + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(portfile + ".tmp", portfile)
# Stops by itself: after two minutes, or as soon as the test program is gone.
deadline = time.time() + 120
while time.time() < deadline and os.getppid() == parent:
    time.sleep(0.2)
)PY";

// Starts args[0], found on PATH, with args as its argument vector and returns its pid, or -1 when
// no child could be started. The caller must reap the child with waitpid. With quiet set, the
// child's stdout and stderr are opened on /dev/null.
pid_t spawn(const std::vector<std::string>& args, bool quiet) {
    std::vector<char*> argv;
    // The const_cast only meets posix_spawnp's char* signature; the pointers refer to the strings
    // in args, which outlive the call.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    // posix_spawnp expects argv to end with a null pointer.
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    // Any nonzero return means no child was started, so -1 is returned whatever pid holds.
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Runs a command to completion with its output discarded. It is true only for a normal exit with
// status 0, so a failed start, a signal or a nonzero exit all count as failure.
bool run(const std::vector<std::string>& args) {
    const pid_t pid = spawn(args, true);
    if (pid < 0) return false;
    int status = 0;
    // waitpid returns the child's pid on success; any other result, such as -1, is treated as
    // failure.
    if (::waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool make_certificate(const std::string& dir, const std::string& name, const std::string& san) {
    return run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-nodes", "-days", "2", "-subj", "/CN=veskara-test", "-addext", "subjectAltName=" + san,
                "-keyout", dir + "/" + name + ".key", "-out", dir + "/" + name + ".pem"});
}

// One Python HTTPS server child running SERVER_SCRIPT, plus where its port and request log live.
// start must succeed before base or requests mean anything, and stop reaps the child.
struct Server {
    pid_t pid = -1;
    int port = 0;
    // The handler appends each GET's raw request path to this file, one per line.
    std::string log;

    // Returns true once the child has reported its port. cert names both the certificate pair and
    // this server's port and log files, so two servers with different certificates can share dir
    // and serve_dir.
    bool start(const std::string& dir, const std::string& serve_dir, const std::string& cert) {
        const std::string script = dir + "/server.py";
        // The script is written once per suite folder, and the second server reuses it.
        if (!fs::exists(script)) write_file(script, SERVER_SCRIPT);
        const std::string portfile = dir + "/" + cert + ".port";
        log = dir + "/" + cert + ".log";
        // Prefers the system interpreter; otherwise posix_spawnp looks python3 up on PATH.
        const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
        // Not quiet, so a Python traceback reaches the test output.
        pid = spawn({python, script, serve_dir, dir + "/" + cert + ".pem", dir + "/" + cert + ".key", portfile, log},
                    false);
        if (pid < 0) return false;
        // Python and its TLS set up: a minute however loaded the machine.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            // The script writes the port to a .tmp file and then renames it, so once portfile
            // exists it holds the whole number and can be parsed at once.
            if (fs::exists(portfile)) {
                port = std::stoi(read_file(portfile));
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // On timeout, port stays 0 and the child keeps running until stop reaps it or the script's
        // own two-minute limit ends it.
        return false;
    }
    // SIGTERM followed by waitpid, so no zombie is left. Resetting pid makes a second call do
    // nothing.
    void stop() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    std::string base(const std::string& mode) const {
        return "https://127.0.0.1:" + std::to_string(port) + "/" + mode + "/raw/main/";
    }
    // Paths requested since the last clear_requests, in the order they were logged. A log that
    // does not exist yet gives an empty list.
    std::vector<std::string> requests() const {
        std::vector<std::string> out;
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    // Truncates the log through a temporary stream. The handler reopens the file in append mode
    // for each request, so later requests land in the emptied file.
    void clear_requests() const { std::ofstream(log, std::ios::trunc); }
};

// Every environment setting the tests control. SetUp unsets all of them before setting its own, so
// a proxy or firmware folder from the developer's shell cannot leak in.
// EnvironmentNamesCoverEverySetting checks that each one is among the names the resolver reports.
const std::vector<const char*> VARS = {"HOME",       "FIRMWARES_ROOT", "VESK_FIRMWARE_BASE_URL",
                                       "VESK_FIRMWARE_CA_FILE", "https_proxy", "HTTPS_PROXY",
                                       "all_proxy", "ALL_PROXY",      "no_proxy",   "NO_PROXY"};

// Fixture with one pair of servers and one serving folder for the whole suite, and a fresh home,
// working folder and environment for each test. Served files stay from test to test, so each test
// serves under names of its own.
class Firmware : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Kept in an optional so the folder is created here, after static initialisation, and
        // removed explicitly in TearDownTestSuite.
        suite_tmp_.emplace("vesk-https");
        suite_dir_ = suite_tmp_->string();
        serve_dir_ = suite_dir_ + "/served";
        fs::create_directories(serve_dir_);
        ASSERT_TRUE(make_certificate(suite_dir_, "good", "IP:127.0.0.1"));
        ASSERT_TRUE(make_certificate(suite_dir_, "otherhost", "DNS:firmware.example"));
        // A failed ASSERT here only returns from this function. A failed start leaves port at 0,
        // and SetUp then turns that into a failure of every test.
        ASSERT_TRUE(server_.start(suite_dir_, serve_dir_, "good"));
        ASSERT_TRUE(other_host_server_.start(suite_dir_, serve_dir_, "otherhost"));
    }
    static void TearDownTestSuite() {
        // The servers are stopped before the folder holding their script, certificates and logs is
        // removed.
        server_.stop();
        other_host_server_.stop();
        suite_tmp_.reset();
    }

    void SetUp() override {
        // Catches a suite setup that stopped part way.
        ASSERT_GT(server_.port, 0);
        dir_ = tmp_.string();
        home_ = dir_ + "/home";
        cwd_ = dir_ + "/cwd";
        fs::create_directories(home_);
        fs::create_directories(cwd_);
        // Both spellings of each proxy variable are in VARS and cleared, since
        // ProxySettingsAreHonoured relies on each spelling.
        for (const char* v : VARS) ::unsetenv(v);
        ::setenv("HOME", home_.c_str(), 1);
        ::setenv("VESK_FIRMWARE_BASE_URL", server_.base("files").c_str(), 1);
        ::setenv("VESK_FIRMWARE_CA_FILE", ca().c_str(), 1);
        // Relative names are looked for in the working folder first, so each test runs in its own
        // empty cwd_.
        old_cwd_ = fs::current_path();
        fs::current_path(cwd_);
        // Without this, requests made by earlier tests would show up in this test's requests().
        server_.clear_requests();
    }
    // TearDown runs before the members are destroyed, so the working folder is moved back before
    // tmp_ removes cwd_.
    void TearDown() override { fs::current_path(old_cwd_); }

    // The good server's certificate is self-signed, so it is also the authority that makes the
    // client accept that server.
    static std::string ca() { return suite_dir_ + "/good.pem"; }
    // Creates intermediate folders so that a name with a folder part, such as sub/deep.vesk, can
    // be served. Both servers read this one folder.
    static void serve(const std::string& name, const std::string& content) {
        fs::create_directories(fs::path(serve_dir_ + "/" + name).parent_path());
        write_file(serve_dir_ + "/" + name, content);
    }
    // The folder the resolver uses when FIRMWARES_ROOT is unset, empty or not convertible, as
    // FoundInTheFirmwareFolderWithoutARequest expects.
    std::string default_root() const { return home_ + "/.veskara/firmwares"; }
    // Everything in a folder, sub-folders included (temporary files show up here).
    static std::vector<std::string> listing(const std::string& folder) {
        // A missing folder gives an empty list rather than an error. Entries are relative and
        // sorted, so they compare against a literal vector whatever the iteration order.
        std::vector<std::string> out;
        if (!fs::exists(folder)) return out;
        for (const auto& e : fs::recursive_directory_iterator(folder)) {
            out.push_back(fs::relative(e.path(), folder).string());
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    // static inline gives one copy for the whole suite, filled in by SetUpTestSuite.
    static inline std::optional<TempDir> suite_tmp_;
    static inline std::string suite_dir_, serve_dir_;
    static inline Server server_, other_host_server_;
    TempDir tmp_{"vesk-fw"};
    // Members are built before SetUp runs, so saved_env_ is made from VARS before any of them is
    // unset.
    SavedEnv saved_env_{VARS};
    std::string dir_, home_, cwd_;
    fs::path old_cwd_;
};

// Names that already exist, relative to cwd_ or absolute, come back exactly as given, not made
// absolute or normalised. Resolving them neither creates the firmware folder nor contacts the
// server.
TEST_F(Firmware, ExistingFileIsReturnedAsGivenAndNothingElseHappens) {
    write_file(cwd_ + "/local.vesk", "bits");
    write_file(dir_ + "/absolute.vesk", "bits");
    for (const std::string& name : {std::string("local.vesk"), std::string("./local.vesk"), dir_ + "/absolute.vesk"}) {
        SCOPED_TRACE(name);
        auto r = resolve_firmware(name);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(*r, name);
    }
    EXPECT_FALSE(fs::exists(home_ + "/.veskara"));
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(Firmware, FoundInTheFirmwareFolderWithoutARequest) {
    // The two folders hold the firmware with different content, so each case shows which root was
    // picked.
    const std::string configured = dir_ + "/configured";
    fs::create_directories(configured);
    fs::create_directories(default_root());
    write_file(configured + "/frequency_meter.vesk", "configured");
    write_file(default_root() + "/frequency_meter.vesk", "default");

    struct Case {
        const char* what;
        std::optional<std::string> root;
        std::string expected;
    };
    // A trailing separator does not double the slash. An unset, empty or unconvertible
    // FIRMWARES_ROOT falls back to the default folder under HOME.
    const std::vector<Case> cases = {
        {"absolute FIRMWARES_ROOT", configured, configured + "/frequency_meter.vesk"},
        {"FIRMWARES_ROOT ending in a separator", configured + "/", configured + "/frequency_meter.vesk"},
        {"unset", std::nullopt, default_root() + "/frequency_meter.vesk"},
        {"empty", std::string(""), default_root() + "/frequency_meter.vesk"},
        {"not valid UTF-8", std::string("/nowhere/\xc3\x28"), default_root() + "/frequency_meter.vesk"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A nullopt root is the "unset" case.
        put_env("FIRMWARES_ROOT", c.root);
        auto r = resolve_firmware("frequency_meter.vesk");
        ASSERT_TRUE(r.ok()) << debug_text(r.error());
        EXPECT_EQ(*r, c.expected);
    }
    // A file found in either folder never causes a download.
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(Firmware, AFolderGivenAsTheNameIsLookedUpUnderTheRoot) {
    // A folder with the name exists in cwd_, but it is passed over, and the regular file of that
    // name under the root is returned.
    fs::create_directories(cwd_ + "/fwdir");
    fs::create_directories(default_root());
    write_file(default_root() + "/fwdir", "bits");
    auto r = resolve_firmware("fwdir");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, default_root() + "/fwdir");
}

TEST_F(Firmware, MissingFileIsDownloadedOnceAndKept) {
    // Holds a zero byte, a 0xff byte and CR LF, so the test checks that the file is written byte
    // for byte. The explicit length of 16 keeps the string from ending at the zero byte.
    const std::string content("\x00\x01\xff bitstream \r\n", 16);
    serve("dl_once.vesk", content);
    auto r = resolve_firmware("dl_once.vesk");
    ASSERT_TRUE(r.ok()) << debug_text(r.error());
    EXPECT_EQ(*r, default_root() + "/dl_once.vesk");
    EXPECT_EQ(read_file(*r), content);
    // Only the final file is present, so no temporary file outlives the download.
    EXPECT_EQ(listing(default_root()), std::vector<std::string>{"dl_once.vesk"});

    // The second call finds the kept file, so the log shows a single request.
    auto again = resolve_firmware("dl_once.vesk");
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(server_.requests(), std::vector<std::string>{"/files/raw/main/dl_once.vesk"});
}

TEST_F(Firmware, EmptyBodyGivesAnEmptyFile) {
    // An empty 200 reply still yields a regular file of size 0.
    serve("empty.vesk", "");
    auto r = resolve_firmware("empty.vesk");
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(fs::is_regular_file(*r));
    EXPECT_EQ(fs::file_size(*r), 0u);
}

TEST_F(Firmware, NameWithAFolderPart) {
    // The folder part becomes a sub-folder of the root, and it stays a plain slash in the
    // requested path.
    serve("sub/deep.vesk", "deep");
    auto r = resolve_firmware("sub/deep.vesk");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, default_root() + "/sub/deep.vesk");
    EXPECT_EQ(read_file(*r), "deep");
    EXPECT_EQ(server_.requests(), std::vector<std::string>{"/files/raw/main/sub/deep.vesk"});
}

TEST_F(Firmware, NameIsCarriedIntoTheAddressByteForByte) {
    // The server decodes the path before looking in the folder, so the file is found only if the
    // name arrives intact. The log shows the space as %20 and '#' as %23; left unescaped, '#'
    // would start a URL fragment.
    serve("with space#1.vesk", "odd");
    auto r = resolve_firmware("with space#1.vesk");
    ASSERT_TRUE(r.ok()) << debug_text(r.error());
    EXPECT_EQ(read_file(*r), "odd");
    EXPECT_EQ(server_.requests(), std::vector<std::string>{"/files/raw/main/with%20space%231.vesk"});
}

TEST_F(Firmware, RedirectsAreFollowed) {
    // The redirect mode answers 302 with a Location that is only a path, pointing at the files
    // mode, so the client must resolve it against the original address.
    serve("moved.vesk", "moved");
    ::setenv("VESK_FIRMWARE_BASE_URL", server_.base("redirect").c_str(), 1);
    auto r = resolve_firmware("moved.vesk");
    ASSERT_TRUE(r.ok()) << debug_text(r.error());
    EXPECT_EQ(read_file(*r), "moved");
}

// Each failure leaves no file, finished or partial, in the firmware folder.
TEST_F(Firmware, FailedDownloadsLeaveNothingBehind) {
    // Failures split two ways. A 404, nothing listening, a plain-HTTP address or a redirect to one
    // gives NotDownloadable. A body cut short, or announced as longer than the limit, gives
    // ErrorDownloading. present.vesk is never fetched, so it is still missing for each later case.
    serve("present.vesk", "bits");
    struct Case {
        const char* what;
        std::string base;
        std::string name;
        FirmwareError expected;
    };
    const std::vector<Case> cases = {
        {"404", server_.base("files"), "absent.vesk", FirmwareError::NotDownloadable},
        {"body broken off half way", server_.base("half"), "half.vesk", FirmwareError::ErrorDownloading},
        {"body above the cap", server_.base("huge"), "huge.vesk", FirmwareError::ErrorDownloading},
        {"plain HTTP address", "http://127.0.0.1:" + std::to_string(server_.port) + "/files/raw/main/",
         "present.vesk", FirmwareError::NotDownloadable},
        {"redirect to plain HTTP", server_.base("redirect-plain"), "present.vesk", FirmwareError::NotDownloadable},
        {"nothing listening", "https://127.0.0.1:1/files/raw/main/", "present.vesk",
         FirmwareError::NotDownloadable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ::setenv("VESK_FIRMWARE_BASE_URL", c.base.c_str(), 1);
        auto r = resolve_firmware(c.name);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.expected);
        // front() is evaluated only when the expectation fails, which is when the listing has an
        // entry.
        EXPECT_TRUE(listing(default_root()).empty()) << listing(default_root()).front();
    }
}

TEST_F(Firmware, CertificatesAreVerified) {
    serve("tls.vesk", "bits");
    // Without the test authority the system's do not know the server.
    ::unsetenv("VESK_FIRMWARE_CA_FILE");
    auto untrusted = resolve_firmware("tls.vesk");
    ASSERT_FALSE(untrusted.ok());
    EXPECT_EQ(untrusted.error(), FirmwareError::NotDownloadable);

    // A trusted certificate made for another host name.
    ::setenv("VESK_FIRMWARE_CA_FILE", (suite_dir_ + "/otherhost.pem").c_str(), 1);
    ::setenv("VESK_FIRMWARE_BASE_URL", other_host_server_.base("files").c_str(), 1);
    auto wrong_host = resolve_firmware("tls.vesk");
    ASSERT_FALSE(wrong_host.ok());
    EXPECT_EQ(wrong_host.error(), FirmwareError::NotDownloadable);

    // Neither failure leaves the file in the firmware folder.
    EXPECT_FALSE(fs::exists(default_root() + "/tls.vesk"));
}

TEST_F(Firmware, ProxySettingsAreHonoured) {
    serve("proxied.vesk", "bits");
    ::setenv("https_proxy", "http://127.0.0.1:1", 1);
    // Nothing listens at the proxy's address. The empty request log shows that the client went to
    // the proxy and not straight to the server.
    auto through_dead_proxy = resolve_firmware("proxied.vesk");
    ASSERT_FALSE(through_dead_proxy.ok());
    EXPECT_EQ(through_dead_proxy.error(), FirmwareError::NotDownloadable);
    EXPECT_TRUE(server_.requests().empty());

    ::setenv("NO_PROXY", "127.0.0.1", 1);
    // NO_PROXY exempts the host, so the same request now goes direct. Setting lowercase
    // https_proxy and uppercase NO_PROXY covers both spellings.
    auto direct = resolve_firmware("proxied.vesk");
    ASSERT_TRUE(direct.ok()) << debug_text(direct.error());
}

TEST_F(Firmware, NamesThatLeaveTheFirmwareFolderAreNeverDownloaded) {
    serve("escape.vesk", "bits");
    const std::string root = dir_ + "/fw/root";
    ::setenv("FIRMWARES_ROOT", root.c_str(), 1);
    // Rejected names include parent steps out of the root, an absolute path outside it, the empty
    // name, and names ending in a folder rather than a file.
    const std::vector<std::string> names = {"../escape.vesk", "a/../../escape.vesk", dir_ + "/elsewhere/escape.vesk",
                                            "", "sub/", "sub/."};
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        auto r = resolve_firmware(name);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), FirmwareError::NotDownloadable);
    }
    // Rejection comes before any request and before the root is created, and nothing is written
    // beside or outside the root.
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_FALSE(fs::exists(dir_ + "/fw"));
    EXPECT_FALSE(fs::exists(dir_ + "/escape.vesk"));
    EXPECT_FALSE(fs::exists(dir_ + "/elsewhere"));

    // An existing file is still opened through such a name.
    fs::create_directories(root);
    write_file(dir_ + "/fw/shared.vesk", "shared");
    // Such names are refused only for downloading. root/../shared.vesk exists, being
    // dir_/fw/shared.vesk, and it comes back without normalisation.
    auto existing = resolve_firmware("../shared.vesk");
    ASSERT_TRUE(existing.ok());
    EXPECT_EQ(*existing, root + "/../shared.vesk");
}

TEST_F(Firmware, LocalFailures) {
    // The root's place is taken by a file: its folder cannot be made.
    write_file(dir_ + "/root-file", "x");
    ::setenv("FIRMWARES_ROOT", (dir_ + "/root-file/fw").c_str(), 1);
    // dir_/root-file is a regular file, so dir_/root-file/fw cannot be created.
    auto no_folder = resolve_firmware("a.vesk");
    ASSERT_FALSE(no_folder.ok());
    EXPECT_EQ(no_folder.error(), FirmwareError::ErrorCreatingFolder);
    ::unsetenv("FIRMWARES_ROOT");

    // A folder holds the firmware's place: the download cannot be put there.
    serve("taken.vesk", "bits");
    fs::create_directories(default_root() + "/taken.vesk");
    auto taken = resolve_firmware("taken.vesk");
    ASSERT_FALSE(taken.ok());
    EXPECT_EQ(taken.error(), FirmwareError::ErrorCreatingFile);
    // The listing holds only that folder, so the downloaded data was not left behind under another
    // name.
    EXPECT_EQ(listing(default_root()), std::vector<std::string>{"taken.vesk"});

    // taken.vesk did make a request. Clearing the log here lets the final check cover only the
    // cases below.
    server_.clear_requests();
    // A name that is only the root folder has no file part. It gives ImpossibleToResolve rather
    // than NotDownloadable.
    auto root_only = resolve_firmware("/");
    ASSERT_FALSE(root_only.ok());
    EXPECT_EQ(root_only.error(), FirmwareError::ImpossibleToResolve);

    // A HOME containing this byte cannot be converted into the default folder's path, so the
    // result is ErrorConvertingPath. HOME is restored straight afterwards, so the next case has a
    // good root.
    const std::string bad_home = dir_ + "/home\xff";
    fs::create_directories(bad_home);
    ::setenv("HOME", bad_home.c_str(), 1);
    auto bad = resolve_firmware("a.vesk");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), FirmwareError::ErrorConvertingPath);
    ::setenv("HOME", home_.c_str(), 1);

    // The same byte in the name fails the same way, and no request is made.
    auto bad_name = resolve_firmware("a\xff.vesk");
    ASSERT_FALSE(bad_name.ok());
    EXPECT_EQ(bad_name.error(), FirmwareError::ErrorConvertingPath);
    // front() is evaluated only when the log is not empty.
    EXPECT_TRUE(server_.requests().empty()) << server_.requests().front();
}

// A failure says which files were looked for, why no download gave one, and
// how to get the file, beside the error that callers report.
TEST_F(Firmware, FailuresAdviseWhereTheFileWasLookedForAndHowToGetIt) {
    const std::string configured = dir_ + "/configured";
    // A check that rejects whatever was downloaded, whatever its path.
    const auto refuse = [](const std::string&) -> Status<FirmwareError> {
        return Err(FirmwareError::ErrorDownloading);
    };
    serve("refused.vesk", "not a bitstream");
    struct Case {
        const char* what;
        std::optional<std::string> root;
        std::string base;
        std::string name;
        FirmwareCheck check;
        FirmwareError expected;
        // Substrings that must each appear somewhere in the advice. The advice is one long line
        // and is not compared whole.
        std::vector<std::string> said;
    };
    const std::string url = server_.base("files");
    // The cases are a 404 from the server, no server with a configured root, an absolute name that
    // is never downloaded, and a download that the check refuses. {} leaves the check empty in the
    // first three.
    const std::vector<Case> cases = {
        {"the server has no such file", std::nullopt, url, "absent.vesk", {}, FirmwareError::NotDownloadable,
         {"Firmware file \"absent.vesk\" not found: looked for \"" + cwd_ + "/absent.vesk\" and, in the firmware "
          "folder (~/.veskara/firmwares; FIRMWARES_ROOT names another), \"" + default_root() + "/absent.vesk\"; ",
          "no download: " + url + "absent.vesk answered 404. ",
          "vesk-firmware \"" + default_root() + "/absent.vesk\" makes one"}},
        {"no server", configured, "https://127.0.0.1:1/raw/main/", "gone.vesk", {}, FirmwareError::NotDownloadable,
         {"in the firmware folder (FIRMWARES_ROOT), \"" + configured + "/gone.vesk\"; no download from "
          "https://127.0.0.1:1/raw/main/gone.vesk: "}},
        {"an absolute path", std::nullopt, url, dir_ + "/elsewhere.vesk", {}, FirmwareError::NotDownloadable,
         {"not found: looked for \"" + dir_ + "/elsewhere.vesk\"; only a plain name inside the firmware folder is "
          "downloaded. "}},
        {"a download that is not a firmware file", std::nullopt, url, "refused.vesk", refuse,
         FirmwareError::ErrorDownloading,
         {"; what " + url + "refused.vesk sent is not a firmware file, so it was not kept. "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        put_env("FIRMWARES_ROOT", c.root);
        ::setenv("VESK_FIRMWARE_BASE_URL", c.base.c_str(), 1);
        // The advised form returns the error callers report together with a one-line advice text.
        auto r = resolve_firmware_advised(c.name, c.check);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().error, c.expected);
        for (const std::string& part : c.said) EXPECT_NE(r.error().advice.find(part), std::string::npos) << part;
        EXPECT_EQ(r.error().advice.find('\n'), std::string::npos);  // one line
    }
}

TEST_F(Firmware, CheckSeesTheWholeDownloadBeforeItIsKept) {
    serve("checked.vesk", "complete bitstream");
    std::string seen_path, seen_content;
    // Records the path and content the check was given, then rejects the download.
    auto refuse = [&](const std::string& path) -> Status<FirmwareError> {
        seen_path = path;
        seen_content = read_file(path);
        return Err(FirmwareError::ErrorDownloading);
    };
    auto refused = resolve_firmware("checked.vesk", refuse);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), FirmwareError::ErrorDownloading);
    EXPECT_EQ(seen_content, "complete bitstream");
    // The check read the whole body at a path other than the final one. After the refusal, nothing
    // is left in the firmware folder.
    EXPECT_NE(seen_path, default_root() + "/checked.vesk");
    EXPECT_TRUE(listing(default_root()).empty());

    auto accept = [](const std::string&) -> Status<FirmwareError> { return ok_unit; };
    // Nothing was kept, so this call downloads again, and accepting the download keeps the file at
    // the final path.
    auto kept = resolve_firmware("checked.vesk", accept);
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(read_file(*kept), "complete bitstream");
}

TEST_F(Firmware, ConcurrentResolutionsOfOneMissingName) {
    const std::string content(300000, 'q');
    serve("shared_dl.vesk", content);
    constexpr int N = 6;
    std::vector<std::optional<std::string>> results(N);
    std::vector<std::thread> threads;
    for (int i = 0; i < N; ++i) {
        // Each thread writes only its own slot, so results needs no lock. A failed resolution
        // leaves its slot empty, which fails the comparison below for that index.
        threads.emplace_back([&, i] {
            auto r = resolve_firmware("shared_dl.vesk");
            if (r.ok()) results[i] = *r;
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < N; ++i) EXPECT_EQ(results[i], default_root() + "/shared_dl.vesk") << i;
    // Every thread got the final path, the file holds the complete content, and the listing shows
    // that no temporary file was left.
    EXPECT_EQ(read_file(default_root() + "/shared_dl.vesk"), content);
    EXPECT_EQ(listing(default_root()), std::vector<std::string>{"shared_dl.vesk"});
}

TEST_F(Firmware, EnvironmentNamesCoverEverySetting) {
    const auto& names = firmware_env_names();
    // Each name the fixture clears must be one the resolver reports.
    for (const char* v : VARS) {
        EXPECT_NE(std::find_if(names.begin(), names.end(), [&](const char* n) { return std::string(n) == v; }),
                  names.end())
            << v;
    }
}

// The client's own limits. The server's stalls (100 s) are long beside the
// request's limit (5 s), which is long beside a connection on a loaded machine.
TEST_F(Firmware, ClientLimits) {
    http::Options opt;
    opt.ca_file = ca();
    opt.timeout_ms = 5000;

    // The stall mode sleeps before sending anything, so the request itself fails.
    auto stalled = http::get(server_.base("stall") + "x", opt);
    EXPECT_FALSE(stalled.ok());

    // The slowbody mode sends its headers and 10 of 1000 bytes, then stalls. The call still
    // succeeds with the status, and the body's failure is reported separately in body_failure.
    auto slow = http::get(server_.base("slowbody") + "x", opt);
    ASSERT_TRUE(slow.ok());
    EXPECT_EQ(slow->status, 200);
    EXPECT_EQ(slow->body_failure, http::BodyFailure::Failed);

    // No announced length: the cap is enforced while the body arrives.
    opt.timeout_ms = 10000;
    // The nolength mode sends 1000 bytes with no Content-Length and then closes. With a 100-byte
    // cap, the body is stopped and marked TooLarge.
    opt.max_body = 100;
    auto unannounced = http::get(server_.base("nolength") + "x", opt);
    ASSERT_TRUE(unannounced.ok());
    EXPECT_EQ(unannounced->body_failure, http::BodyFailure::TooLarge);

    // A cap equal to the body's size is accepted, so the limit is inclusive.
    opt.max_body = 1000;
    auto exact = http::get(server_.base("nolength") + "x", opt);
    ASSERT_TRUE(exact.ok());
    EXPECT_FALSE(exact->body_failure.has_value()) << exact->body_message;
    EXPECT_EQ(exact->body, std::string(1000, 'y'));

    // An HTTP error status is still a successful get; the caller reads the 404 from status.
    auto missing = http::get(server_.base("files") + "nothing-here", opt);
    ASSERT_TRUE(missing.ok());
    EXPECT_EQ(missing->status, 404);
}

}  // namespace
}  // namespace vesk
