// The real paxfer against kormax's file handlers on a real router and the
// co-processor simulator (files_test_host), in a run directory of the test's
// own: files go both ways byte-identical, concurrent runs stay apart, and
// every failure ends paxfer with its exit status.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "service_common/private_run_dir_test_util.h"
#include "util/testing/temp_directory.h"

namespace {

// Set once before the first test; the fixture's SetUp refuses to go on without it, so no test uses
// a shared run directory.
bool gPrivateRun = false;

class PrivateRunEnvironment : public ::testing::Environment {
    void SetUp() override { gPrivateRun = enterPrivateRunDir(); }
};
// Registered during static initialisation, ahead of the test run. GoogleTest takes ownership of
// the environment and deletes it.
[[maybe_unused]] auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(new PrivateRunEnvironment);

// Finds a built program under VELTRA_BINARY_DIR, or under the current directory when that is not
// set.
std::string binary(const std::string& relative)
{
    const char* directory = getenv("VELTRA_BINARY_DIR");
    return std::string(directory ? directory : ".") + "/" + relative;
}

// A file that cannot be opened reads as an empty string, so the tests can poll for one that does
// not exist yet.
std::string contents(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The same seed gives the same bytes again, and the tests use a different seed for each file so
// that mixed-up contents would show.
std::string randomBytes(size_t size, unsigned seed)
{
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(generator());
    return bytes;
}

struct Outcome {
    int status = -1; // exit status, or 128 + signal
    std::string output;
};

// A started program with its output in a pipe.
struct Started {
    pid_t pid = -1;
    int output = -1;
};

Started start(const std::vector<std::string>& arguments)
{
    // The close-on-exec flag keeps the original pipe ends out of the started program. The copies
    // that dup2 makes do not carry the flag, so its standard output and error survive the exec.
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeFds[1], 1);
        dup2(pipeFds[1], 2);
        std::vector<char*> argv;
        for (const std::string& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only when execv fails. _exit skips the flush of stdio buffers inherited from the
        // test process, which would print their text twice.
        _exit(127);
    }
    // The parent must drop its write end, or the read loop in finish() would never see the end of
    // the output.
    close(pipeFds[1]);
    return {pid, pipeFds[0]};
}

Outcome finish(const Started& started)
{
    Outcome run;
    char buffer[4096];
    ssize_t count;
    // The output is drained before waitpid: a program that fills the pipe blocks until someone
    // reads, and waiting for it first would hang both sides.
    while ((count = read(started.output, buffer, sizeof buffer)) > 0)
        run.output.append(buffer, static_cast<size_t>(count));
    close(started.output);
    int status = 0;
    waitpid(started.pid, &status, 0);
    // A program killed by SIGKILL (9) gives 137, which cannot be taken for one of the small exit
    // statuses the tests expect.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

Outcome paxfer(std::vector<std::string> arguments)
{
    arguments.insert(arguments.begin(), binary("lib/files/paxfer"));
    return finish(start(arguments));
}

// Gives each test its own host process, temporary directory and store. The test steers the host
// over two pipes, one command line out and one answer line back, and runs paxfer beside it as a
// separate process.
class PaxferEndToEndTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(gPrivateRun) << "needs a private run directory";
        ASSERT_FALSE(mDirectory.empty());
        mStore = mDirectory + "/store";
        mkdir(mStore.c_str(), 0755);
        int input[2], output[2];
        ASSERT_EQ(0, pipe2(input, O_CLOEXEC));
        ASSERT_EQ(0, pipe2(output, O_CLOEXEC));
        const std::string host = binary("lib/files/files_test_host");
        mHost = fork();
        if (mHost == 0) {
            dup2(input[0], 0);
            dup2(output[1], 1);
            execl(host.c_str(), host.c_str(), mDirectory.c_str(), mStore.c_str(), nullptr);
            _exit(127);
        }
        close(input[0]);
        close(output[1]);
        mToHost = fdopen(input[1], "w");
        mFromHost = fdopen(output[0], "r");
        // The host prints this only after its socket has been created and the simulator is
        // connected, so a paxfer started from here on finds a server.
        ASSERT_EQ("ready", readLine());
    }

    void TearDown() override
    {
        if (mToHost)
            fclose(mToHost);
        // Runs after a failed SetUp too, when mHost may still be -1. The check matters because
        // kill with -1 signals every process the user may signal.
        if (mHost > 0) {
            kill(mHost, SIGTERM);
            waitpid(mHost, nullptr, 0);
        }
        if (mFromHost)
            fclose(mFromHost);
    }

    std::string readLine()
    {
        char line[256] = {};
        // The marker differs from every answer the host gives, so a dead host shows up as a failed
        // comparison.
        if (!fgets(line, sizeof line, mFromHost))
            return "<eof>";
        std::string text(line);
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text;
    }
    std::string command(const std::string& line)
    {
        fprintf(mToHost, "%s\n", line.c_str());
        // A stream on a pipe is fully buffered: without the flush the host would not see the
        // command, and readLine would wait for ever.
        fflush(mToHost);
        return readLine();
    }
    // The host's answer to `line` once it is `wanted`, asked again with a
    // growing pause; the last answer when a hang bound (about a minute) is
    // reached.
    std::string commandUntil(const std::string& line, const std::string& wanted)
    {
        std::string answer = command(line);
        for (useconds_t pause = 1000, waited = 0; answer != wanted && waited < 60000000; waited += pause) {
            usleep(pause);
            // The pause runs 1, 2, 4 and so on to 128 ms, then stays at 200 ms.
            pause = std::min<useconds_t>(pause * 2, 200000);
            answer = command(line);
        }
        return answer;
    }
    std::string local(const std::string& name, const std::string& content)
    {
        const std::string path = mDirectory + "/" + name;
        // The temporary stream is destroyed at the end of this statement, so the file is complete
        // and closed before its path is handed out.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    // Declared before mDirectory, which is initialised from it; the directory has to exist first.
    Testing::TempDirectory mTemp{"paxfer-e2e"};
    const std::string mDirectory = mTemp.path();
    std::string mStore;
    pid_t mHost = -1;
    FILE* mToHost = nullptr;
    FILE* mFromHost = nullptr;
};

TEST_F(PaxferEndToEndTest, FiveMebibytesBothWaysByteIdentical)
{
    const std::string content = randomBytes(5 << 20, 1);
    const Outcome run = paxfer({local("big.bin", content)});
    ASSERT_EQ(0, run.status) << run.output;
    EXPECT_EQ(content, contents(mStore + "/big.bin"));
    EXPECT_EQ("open 0", command("open-count"));

    // Back to Linux in pieces of 1 MiB, written by kormax's receiver.
    const std::string back = mDirectory + "/back.bin";
    const std::string source = local("source.bin", randomBytes(5 << 20, 2));
    ASSERT_EQ("ok", command("push " + source + " " + back + " 1048576"));
    // The push is answered once the pieces are delivered, which can be before the receiver has
    // written them. The size is therefore polled, for about 30 seconds of pauses at most.
    for (int i = 0; i < 3000 && contents(back).size() < (5u << 20); ++i)
        usleep(10000);
    EXPECT_EQ(contents(source), contents(back));
}

TEST_F(PaxferEndToEndTest, ManyFilesGoToTheDestinationDirectory)
{
    // The last of several arguments is the directory: "fw" becomes "fw/", and the files arrive as
    // "fw/a.bin" and "fw/b.bin".
    const Outcome run = paxfer({local("a.bin", "AAA"), local("b.bin", "BB"), "fw"});
    ASSERT_EQ(0, run.status) << run.output;
    EXPECT_EQ("AAA", contents(mStore + "/fw/a.bin"));
    EXPECT_EQ("BB", contents(mStore + "/fw/b.bin"));
}

TEST_F(PaxferEndToEndTest, ConcurrentRunsBothArriveIntact)
{
    const std::string first = randomBytes(5 << 20, 3);
    const std::string second = randomBytes(5 << 20, 4);
    const Started a = start({binary("lib/files/paxfer"), local("first.bin", first)});
    // Started before the first run is waited for, so that the two copies can overlap.
    const Started b = start({binary("lib/files/paxfer"), local("second.bin", second)});
    const Outcome runA = finish(a);
    const Outcome runB = finish(b);
    EXPECT_EQ(0, runA.status) << runA.output;
    EXPECT_EQ(0, runB.status) << runB.output;
    EXPECT_EQ(first, contents(mStore + "/first.bin"));
    EXPECT_EQ(second, contents(mStore + "/second.bin"));
}

TEST_F(PaxferEndToEndTest, FailuresEndWithTheirExitStatus)
{
    const std::string file = local("f.bin", "payload");
    const std::string dry = local("dry.bin", "not sent");
    struct Row {
        const char* label;
        const char* behaviour;
        std::vector<std::string> arguments;
        int status;
        std::string output;
    };
    // The rows expect 2 when the socket cannot be reached, even on a dry run, 1 for wrong usage or
    // a failed copy, and 0 for help and a dry run. The long directory name makes a destination of
    // 35 characters with "/f.bin", over the limit of 20.
    const Row rows[] = {
        {"no socket", "", {"-s", mDirectory + "/absent", file}, 2, "Failed to connect to "},
        {"no socket on a dry run", "", {"-n", "-s", "absent_socket", file}, 2, "Failed to connect to "},
        {"no files", "", {}, 1, "Usage: "},
        {"unknown option", "", {"-z", file}, 1, "Unexpected option 63 ?"},
        {"help", "", {"--help"}, 0, "If more than one file is listed then last file is the destination directory"},
        {"dry run", "", {"-n", dry, dry, "/"}, 0, "would send " + dry + " -> /dry.bin"},
        {"missing source", "", {mDirectory + "/absent"}, 1, "code:2"},
        {"destination over 20 characters", "", {file, "a-directory-name-that-is-long"}, 1, "code:52"},
        {"open refused", "refuse-open", {file}, 1, "code:52"},
        {"buffer shorter than the file", "short 3", {file}, 1, "code:52"},
        {"data refused", "ack 9", {file}, 1, "code:52"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // The host starts from default behaviour at each such command, so a row with an empty
        // string undoes the refusals of the row before.
        ASSERT_EQ("ok", command(std::string("behaviour ") + row.behaviour));
        const Outcome run = paxfer(row.arguments);
        EXPECT_EQ(row.status, run.status) << run.output;
        EXPECT_NE(std::string::npos, run.output.find(row.output)) << run.output;
        // A failing paxfer ends once its close is sent; the close goes on
        // through kormax's handler to the co-processor after that.
        EXPECT_EQ("open 0", commandUntil("open-count", "open 0")) << "a failed copy leaves nothing open";
    }
    EXPECT_NE(0, access((mStore + "/dry.bin").c_str(), F_OK)) << "the dry run sent nothing";
}

TEST_F(PaxferEndToEndTest, VanishedServerIsDisconnection)
{
    ASSERT_EQ("ok", command("behaviour no-opens"));
    const Started run = start({binary("lib/files/paxfer"), local("f.bin", "x")});
    // Gone once the open request is out, so paxfer waits for its answer.
    for (int i = 0; i < 1000 && command("sent") == "sent 0"; ++i)
        usleep(10000);
    // Exactly one message shows that the open request is out and that nothing else was sent while
    // its answer is withheld.
    ASSERT_EQ("sent 1", command("sent"));
    // SIGKILL leaves the host no chance to answer or tidy up; the kernel closes its sockets, and
    // that is what paxfer must notice.
    kill(mHost, SIGKILL);
    waitpid(mHost, nullptr, 0);
    // The process is already reaped, so TearDown must not signal or wait for that number again.
    mHost = -1;
    const Outcome result = finish(run);
    EXPECT_EQ(2, result.status) << result.output;
    EXPECT_NE(std::string::npos, result.output.find("Remote end disconnected")) << result.output;
}

} // namespace
