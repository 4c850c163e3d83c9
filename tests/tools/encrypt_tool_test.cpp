// SPDX-License-Identifier: Apache-2.0
// encrypt_tool as a process: arguments, open, read and write failures.
#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include "image/image_model.h"
#include "test_support.h"

namespace {

// A complete set of inputs that signs.
struct Files : SigningFiles {
    Bytes image = read_file(in);
    Files() : SigningFiles(50000, 61) {}
};

// Fewer than five arguments print the one line of usage; those after the
// fifth are warned of and ignored. Options come before the five arguments:
// "--" ends them, so that a name beginning with "-" is a file; a wrong or
// doubled option, a request that names an input, and a public half that is not
// one are refused with their lines, and out_file (which a request never
// touches) is as it was.
TEST(EncryptToolArgs, FewArgumentsAndOptionsBeforeTheFive)
{
    Files f;
    ASSERT_EQ(f.run().status, 0);
    Bytes expected = read_file(f.out);
    std::filesystem::remove(f.out);
    std::filesystem::copy_file(f.in, f.dir.file("-in.img"));
    std::string pem = f.dir.file("private.pem");
    write_file(pem, Bytes{'-', '-', '-', '-', '-', 'B', 'E', 'G', 'I', 'N', ' ', 'P', 'R', 'I', 'V', 'A', 'T', 'E', ' ',
                          'K', 'E', 'Y', '-', '-', '-', '-', '-', '\n'});
    std::filesystem::create_directory(f.dir.file("sub"));
    std::string zero = f.dir.file("zero.key");
    write_file(zero, Bytes(1656, 0));
    const std::string optionsUsage = "Usage: encrypt_tool [--signing-helper PROGRAM | --request FILE | --signatures "
                                     "FILE] [--] in_file out_file code_file rsakey_file rsakey_file_comm\n";
    const std::string ignored = "encrypt_tool: warning: argument after the five ignored: ";
    struct Case {
        std::vector<std::string> options;
        std::string keyArg; // the fourth of the five arguments given after the options; none when empty
        int nStatus;
        std::string out;
        std::string err;
        bool bSigns = false; // out_file is then the image signed, else absent
    };
    std::vector<Case> cases = {
        {{"--", "-in.img", f.out, f.code, f.key, f.comm}, "", 0, "", "", true}, // run in f.dir
        {{f.in, f.out, f.code, f.key, f.comm, "/nonexistent/extra", "--request", f.dir.file("r.bin"), "--help", "--"},
         "", 0, "", ignored + "--request\n" + ignored + "--help\n" + ignored + "--\n", true},
        {{"--version"}, "", 0, "encrypt_tool " TOOLS_VERSION "\n", ""},
        {{"--bogus"}, f.key, 1, optionsUsage, "encrypt_tool: unknown option or missing value: --bogus\n"},
        {{"--request", f.dir.file("r.bin"), "--signatures", f.dir.file("s.bin")}, f.key, 1, optionsUsage,
         "encrypt_tool: --signing-helper, --request and --signatures are three ways to sign: give one\n"},
        {{"--request", f.code}, f.key, 1, "Output file is an input file: " + f.code + "\n", ""},
        {{"--request", f.out}, f.key, 1, "Request file is out_file: " + f.out + "\n", ""},
        {{"--request", f.dir.path + "/./out.img"}, f.key, 1,
         "Request file is out_file: " + f.dir.path + "/./out.img\n", ""},
        {{"--request", f.dir.file("sub/out.img")}, f.key, 0, "", ""}, // the same name in another folder
        {{"--request", f.dir.file("r.bin")}, pem, 1, "Key file error: " + pem + "\n",
         "encrypt_tool: a private key, neither a key file nor a PEM RSA public key (key_tool import makes a key "
         "file of it, openssl pkey -pubout its public half)\n"},
        {{"--request", f.dir.file("r.bin")}, zero, 1, "Key file error: " + zero + "\n",
         "encrypt_tool: the key has a modulus of 0 bits (even) and a public exponent of 0; a modulus of 1017 to 1024 "
         "bits that is odd and an odd public exponent of at least 3 are needed\n"},
    };
    for (size_t nGiven = 0; nGiven < 5; nGiven++) { // fewer than five arguments
        std::vector<std::string> given = f.args();
        given.resize(nGiven);
        cases.push_back({given, "", 1, "Usage: encrypt_tool in_file out_file code_file rsakey_file rsakey_file_comm\n",
                         ""});
    }
    std::filesystem::current_path(f.dir.path);
    for (const auto &c : cases) {
        std::vector<std::string> args = c.options;
        if (!c.keyArg.empty()) {
            args.insert(args.end(), {f.in, f.out, f.code, c.keyArg, f.comm});
        }
        std::string what = testing::PrintToString(args);
        RunResult r = run_encrypt(args);
        EXPECT_EQ(r.status, c.nStatus) << what;
        EXPECT_EQ(r.out, c.out) << what;
        EXPECT_EQ(r.err, c.err) << what;
        EXPECT_TRUE(c.bSigns ? read_file(f.out) == expected : !file_exists(f.out)) << what;
        EXPECT_FALSE(file_exists(f.dir.file("r.bin"))) << what;
        std::filesystem::remove(f.out);
    }
    std::filesystem::current_path("/");
}

// The first file that cannot be opened, or read (a folder opens but cannot be
// read: no endless loop), is named with the system's reason on standard error,
// and out_file is left as it was: absent stays absent, a previous image keeps
// its bytes, and nothing is left beside the files.
TEST(EncryptToolArgs, OpenAndReadErrorsNameTheFileAndLeaveTheOutputAsItWas)
{
    for (bool bPrevious : {false, true}) {
        for (size_t nArg : {0, 1, 2, 3, 4, 10, 12, 13, 14}) { // 10 + n: a folder as argument n
            Files f;
            Bytes previous = random_bytes(777, 5);
            if (bPrevious) {
                write_file(f.out, previous);
            }
            std::vector<std::string> args = f.args();
            std::string &named = args[nArg % 10] = nArg < 10 ? f.dir.file("missing/file") : f.dir.path;
            std::string line = nArg >= 10 ? "File read error: " : nArg == 4 ? "File open error " : "File open error: ";
            RunResult r = run_encrypt(args, 20);
            EXPECT_EQ(r.status, 1) << nArg;
            EXPECT_EQ(r.out + r.err, line + named + "\nencrypt_tool: " +
                                         (nArg < 10 ? "No such file or directory\n" : "Is a directory\n"));
            EXPECT_LT(r.seconds, 10.0);
            EXPECT_TRUE(bPrevious ? read_file(f.out) == previous : !file_exists(f.out)) << nArg;
            EXPECT_EQ(folder_names(f.dir.path).size(), bPrevious ? 5u : 4u) << "nothing left beside the files";
        }
    }
}

// However the output names an input, the input is refused, not emptied.
TEST(EncryptToolArgs, OutputNamingAnInputIsRefused)
{
    for (int nInput : {0, 2, 3, 4}) {
        for (std::string how : {"same", "dot", "symlink", "hardlink"}) {
            Files f;
            std::vector<std::string> args = f.args();
            std::string target = args[static_cast<size_t>(nInput)];
            Bytes before = read_file(target);
            std::string out = how == "same" ? target
                              : how == "dot" ? f.dir.path + "/./" + std::filesystem::path(target).filename().string()
                                             : f.dir.file(how);
            how == "symlink" ? std::filesystem::create_symlink(target, out)
                             : how == "hardlink" ? std::filesystem::create_hard_link(target, out) : void();
            args[1] = out;
            RunResult r = run_encrypt(args);
            EXPECT_EQ(r.status, 1) << nInput << " " << how;
            EXPECT_EQ(r.out, "Output file is an input file: " + out + "\n");
            EXPECT_EQ(read_file(target), before) << nInput << " " << how;
        }
    }
}

// An image from a pipe takes the stdio copy and gives the same bytes.
TEST(EncryptToolFaults, PipedImageGivesTheSameOutput)
{
    Files f;
    Bytes image = random_bytes(100000, 81);
    write_file(f.in, image);
    ASSERT_EQ(run_encrypt(f.args()).status, 0);
    Bytes fromFile = read_file(f.out);
    ASSERT_EQ(fromFile.size(), image.size());

    // Into a file, from a pipe; into another file system, where the kernel
    // refuses to copy between them (where there is one); into a pipe.
    TempDir shm;
    std::string piped = f.dir.file("piped.img");
    std::string other = "/dev/shm/" + std::filesystem::path(shm.path).filename().string() + ".img";
    const std::pair<std::string, std::string> runs[] = {{"/dev/stdin", piped}, {f.in, other}, {f.in, "/dev/stdout"}};
    for (const auto &[in, out] : runs) {
        if (out == other && !std::filesystem::is_directory("/dev/shm")) {
            continue;
        }
        std::string input = in == "/dev/stdin" ? std::string(image.begin(), image.end()) : "";
        RunResult r = run_program({ENCRYPT_TOOL_PATH, in, out, f.code, f.key, f.comm}, 60, input);
        EXPECT_EQ(r.status, 0) << out << ": " << r.out;
        EXPECT_TRUE((out == "/dev/stdout" ? Bytes(r.out.begin(), r.out.end()) : read_file(out)) == fromFile) << out;
    }
    std::filesystem::remove(other);
}

// A likely mistake is named in a warning on standard error and changes
// nothing: the run gives the status, standard output and image of an input
// that differs only where it makes no difference (zeros where a short file
// reads as zeros, the bytes past what is read dropped, the input's discarded
// code window cleared), which draws no warning (but a PEM padded is one).
TEST(EncryptToolWarnings, LikelyMistakesAreNamedAndChangeNothing)
{
    Files f;
    ASSERT_EQ(f.run().status, 0);
    Bytes signedImage = read_file(f.out), comm = read_file(f.comm), unsignedImage = signedImage, longer = comm;
    std::fill(unsignedImage.begin() + 16384, unsignedImage.begin() + 32768, 0);
    longer.push_back(7);
    std::string text = "-----BEGIN RSA PRIVATE KEY-----\nMIICXAIBAAKBgQ\n", records = " (three key records of 552 bytes): ";
    Bytes pem(text.begin(), text.end()), small = random_bytes(100, 63), almost = random_bytes(16383, 64), cut = comm;
    auto padded = [](Bytes b, size_t nSize) { return b.resize(nSize, 0), b; };
    cut.back() = 0;
    struct { size_t nArg; Bytes warned, same; std::string warning; } cases[] = {
        {4, {}, Bytes(1656, 0), "common key file is 0 bytes, not 1656" + records},
        {4, padded(comm, 1655), cut, "common key file is 1655 bytes, not 1656" + records},
        {4, longer, comm, "common key file is longer than 1656 bytes" + records},
        {4, pem, padded(pem, 1656), "common key file is PEM text, not a key file (key_tool import makes a key file of "
                                    "a PEM private key, key_tool export a PEM public key of a key file): "},
        {0, signedImage, unsignedImage, "in_file already holds a valid block table in its code window: it is a signed "
                                        "image (in_file and out_file swapped?): "},
        {0, small, padded(small, 16384), "in_file is 100 bytes, shorter than the SPL window (16384 bytes): the rest "
                                         "reads as zeros: "},
        {0, almost, padded(almost, 16384), "in_file is 16383 bytes, shorter than the SPL window (16384 bytes): the "
                                           "rest reads as zeros: "},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = f.args();
        RunResult runs[2];
        Bytes images[2];
        for (int i = 0; i < 2; i++) {
            write_file(args[c.nArg], i == 0 ? c.warned : c.same);
            runs[i] = run_encrypt(args);
            images[i] = read_file(f.out);
        }
        EXPECT_EQ(runs[0].err, "encrypt_tool: warning: " + c.warning + args[c.nArg] + "\n");
        EXPECT_EQ(runs[1].err, &c == &cases[3] ? runs[0].err : "") << c.warning;
        EXPECT_TRUE(runs[0].out == runs[1].out && runs[0].status == runs[1].status && images[0] == images[1]) << c.warning;
        write_file(args[c.nArg], c.nArg == 0 ? f.image : comm);
    }
    // A signed image from a pipe is found as its second window is read.
    RunResult piped = run_program({ENCRYPT_TOOL_PATH, "/dev/stdin", f.out, f.code, f.key, f.comm}, 60,
                                  std::string(signedImage.begin(), signedImage.end()));
    EXPECT_EQ(piped.err.rfind("encrypt_tool: warning: in_file already holds a valid block table", 0), 0u) << piped.err;
}

// Regress: the example image signed with the example keys has
// the same bytes on every build (their SHA-256 is written here), and an image
// whose block was signed with another key is refused with the example key
// (with --original, whatever that block happens to restore to).
TEST(ExampleRegress, SignedExampleKeepsItsHashAndAForgeryIsRefused)
{
    const std::string ex = EXAMPLES_DIR;
    TempDir dir;
    std::string signedImage = dir.file("signed.img");
    ASSERT_EQ(run_encrypt({ex + "/input.img", signedImage, ex + "/code.bin", ex + "/sign_test.key",
                           ex + "/common_test.key"}).status, 0);
    Bytes image = read_file(signedImage);
    EXPECT_EQ(model::sha256_hex(image.data(), image.size()),
              "b78377245d44f01197b7d433ea7a29d3feb00a40a1fadf8ec1f231605ef2fcf2");

    // Block 0 replaced by the same plaintext signed with another key.
    Bytes original = read_file(ex + "/input.img");
    Bytes plain(original.begin(), original.begin() + 127);
    const TestKey &other = test_key(1024);
    Bytes forged = model_modexp(plain, other.d, other.n, 128);
    forged.insert(forged.end(), image.begin() + 128, image.end());
    write_file(dir.file("forged.img"), forged);
    for (const std::string &name : {signedImage, dir.file("forged.img")}) {
        RunResult r = run_verify_tool({"--key", ex + "/sign_test.key", "--original", ex + "/input.img", name});
        EXPECT_EQ(r.status, name == signedImage ? 0 : 1) << name << ": " << r.out;
    }
}

} // namespace
