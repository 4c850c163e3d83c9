// SPDX-License-Identifier: Apache-2.0
// key_tool as a process: PEM interop checked with OpenSSL, crafted and
// encrypted PEMs, the boundaries of its options and its exit statuses.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <cstring>
#include <filesystem>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>

#include "test_support.h"
#include "token_support.h"

namespace {

// An RSA private key made from whatever values are given, as a hostile PEM
// would carry them (OpenSSL takes them without checking); the CRT values are
// derived from d, p, q (and a third prime r) as a PEM holds them.
EVP_PKEY *crafted_rsa(const BIGNUM *n, const BIGNUM *e, const BIGNUM *d, const BIGNUM *p, const BIGNUM *q,
                      const BIGNUM *r = nullptr)
{
    BN_CTX *bnCtx = BN_CTX_new();
    BIGNUM *pm1 = BN_dup(p), *qm1 = BN_dup(q), *dp = BN_new(), *dq = BN_new();
    BN_sub_word(pm1, 1), BN_sub_word(qm1, 1), BN_mod(dp, d, pm1, bnCtx), BN_mod(dq, d, qm1, bnCtx);
    BIGNUM *qinv = BN_mod_inverse(nullptr, q, p, bnCtx);
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    BIGNUM *rm1 = r != nullptr ? BN_dup(r) : BN_new(), *dr = BN_new(), *pq = BN_new(), *rinv = BN_new();
    bool bThird = r != nullptr && BN_sub_word(rm1, 1) && BN_mod(dr, d, rm1, bnCtx) && BN_mul(pq, p, q, bnCtx) &&
                  BN_mod_inverse(rinv, pq, r, bnCtx) != nullptr;
    std::vector<std::pair<const char *, const BIGNUM *>> values{
        {OSSL_PKEY_PARAM_RSA_EXPONENT1, dp}, {OSSL_PKEY_PARAM_RSA_EXPONENT2, dq}, {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv},
        {OSSL_PKEY_PARAM_RSA_N, n}, {OSSL_PKEY_PARAM_RSA_E, e}, {OSSL_PKEY_PARAM_RSA_D, d},
        {OSSL_PKEY_PARAM_RSA_FACTOR1, p}, {OSSL_PKEY_PARAM_RSA_FACTOR2, q}};
    if (bThird) {
        values.insert(values.end(), {{OSSL_PKEY_PARAM_RSA_FACTOR3, r}, {OSSL_PKEY_PARAM_RSA_EXPONENT3, dr},
                                     {OSSL_PKEY_PARAM_RSA_COEFFICIENT2, rinv}});
    }
    for (auto [pName, bn] : values) {
        OSSL_PARAM_BLD_push_BN(bld, pName, bn);
    }
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY *pkey = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_KEYPAIR, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    for (BIGNUM *bn : {pm1, qm1, dp, dq, qinv, rm1, dr, pq, rinv}) {
        BN_free(bn);
    }
    BN_CTX_free(bnCtx);
    return pkey;
}

// A DSA key of 1024 bits, on fresh parameters.
EVP_PKEY *openssl_dsa()
{
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
    EVP_PKEY *params = nullptr;
    EVP_PKEY_paramgen_init(ctx);
    EVP_PKEY_CTX_set_dsa_paramgen_bits(ctx, 1024);
    EVP_PKEY_paramgen(ctx, &params);
    EVP_PKEY_CTX *keyCtx = EVP_PKEY_CTX_new_from_pkey(nullptr, params, nullptr);
    EVP_PKEY *pkey = nullptr;
    EVP_PKEY_keygen_init(keyCtx);
    EVP_PKEY_keygen(keyCtx, &pkey);
    EVP_PKEY_CTX_free(keyCtx);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(params);
    return pkey;
}

void write_pem(const std::string &path, EVP_PKEY *pkey, bool bTraditional, const char *pPassphrase = nullptr)
{
    BIO *bio = BIO_new_file(path.c_str(), "w");
    const EVP_CIPHER *cipher = pPassphrase != nullptr ? EVP_aes_128_cbc() : nullptr;
    if (bTraditional) {
        PEM_write_bio_PrivateKey_traditional(bio, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    } else {
        PEM_write_bio_PrivateKey(bio, pkey, cipher, nullptr, 0, nullptr, const_cast<char *>(pPassphrase));
    }
    BIO_free(bio);
}

// A multi-prime key is imported like a two-prime one: the key file keeps n,
// e and d, which is all encrypt_tool uses, and show's check, which recovers
// the primes, passes on it.
TEST(KeyToolPem, ImportAndExportAgreeWithOpenSsl)
{
    TempDir dir;
    EVP_PKEY *pkey = new_rsa_key(1017);
    EVP_PKEY *threePrimes = new_rsa_key(1024, 65537, 3);
    struct {
        const char *name;
        EVP_PKEY *pkey;
        bool bTraditional;
    } cases[] = {{"pkcs1", pkey, true}, {"pkcs8", pkey, false}, {"3 primes pkcs1", threePrimes, true},
                 {"3 primes pkcs8", threePrimes, false}};
    for (const auto &c : cases) {
        std::string pem = dir.file(std::string(c.name) + ".pem");
        std::string keyFile = dir.file(std::string(c.name) + ".key");
        write_pem(pem, c.pkey, c.bTraditional);
        RunResult r = run_key_tool({"import", pem, keyFile});
        ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
        // n, e and d, `used` counting 32 digits for 1017 and 1024 bits and one for 65537, `sign` zero.
        EXPECT_EQ(read_file(keyFile), key_file_of(c.pkey)) << c.name;
        struct stat st;
        ASSERT_EQ(stat(keyFile.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        RunResult shown = run_key_tool({"show", keyFile});
        EXPECT_EQ(shown.status, 0) << c.name << ": " << shown.out;
        EXPECT_NE(shown.out.find("OpenSSL key check: passed"), std::string::npos) << c.name << ": " << shown.out;
    }
    EVP_PKEY_free(threePrimes);
    // A private key is written 0600 over a file that others may read too (--force), made or imported.
    for (std::vector<std::string> args : {std::vector<std::string>{"generate"}, {"import", dir.file("pkcs8.pem")}}) {
        std::string readable = dir.file("readable.key");
        write_file(readable, Bytes(1656));
        chmod(readable.c_str(), 0644);
        args.insert(args.begin() + 1, "--force"), args.push_back(readable);
        EXPECT_EQ(run_key_tool(args).status, 0) << args[0];
        struct stat st {};
        ASSERT_EQ(stat(readable.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << args[0];
    }

    std::string pub = dir.file("pub.pem");
    ASSERT_EQ(run_key_tool({"export", dir.file("pkcs1.key"), pub}).status, 0);
    FILE *fp = fopen(pub.c_str(), "r");
    EVP_PKEY *exported = PEM_read_PUBKEY(fp, nullptr, nullptr, nullptr);
    fclose(fp);
    ASSERT_NE(exported, nullptr);
    EXPECT_EQ(EVP_PKEY_eq(exported, pkey), 1);
    EXPECT_EQ(run_key_tool({"export", dir.file("pkcs1.key"), pub}).status, 2) << "no overwrite without --force";
    Bytes pem = read_file(dir.file("pkcs1.pem"));
    for (const char *command : {"export", "import"}) { // however the output names the input
        std::string in = dir.file(std::string(command) == "export" ? "pkcs1.key" : "pkcs1.pem");
        for (const std::string &out : {in, dir.path + "/." + in.substr(dir.path.size())}) {
            RunResult r = run_key_tool({command, "--force", in, out});
            EXPECT_EQ(r.status, 2) << command;
            EXPECT_EQ(r.err, "key_tool: Output file is an input file: " + out + "\n");
        }
    }
    EXPECT_EQ(read_file(dir.file("pkcs1.key")).size(), 1656u) << "the key file survives";
    EXPECT_EQ(read_file(dir.file("pkcs1.pem")), pem) << "the PEM survives";
    EVP_PKEY_free(exported);
    EVP_PKEY_free(pkey);
}

// Keys that OpenSSL's check or encrypt_tool's refuse: import writes nothing
// (status 1), show of the same values as a key file says why (status 1), and
// encrypt_tool refuses the exponents that prove nothing.
TEST(KeyToolPem, CraftedKeysAreRefusedEverywhere)
{
    TempDir dir;
    EVP_PKEY *good = new_rsa_key(1024);
    BIGNUM *n = rsa_number(good, OSSL_PKEY_PARAM_RSA_N), *e = rsa_number(good, OSSL_PKEY_PARAM_RSA_E);
    BIGNUM *d = rsa_number(good, OSSL_PKEY_PARAM_RSA_D), *p = rsa_number(good, OSSL_PKEY_PARAM_RSA_FACTOR1);
    BIGNUM *q = rsa_number(good, OSSL_PKEY_PARAM_RSA_FACTOR2), *wrongD = BN_dup(d), *one = BN_new(), *two = BN_new();
    BN_add_word(wrongD, 2), BN_one(one), BN_set_word(two, 2);
    // n' = a prime of 1024 bits, d' = its e-th root exponent: d' undoes e for
    // every value, but n' is not a product of two primes.
    BIGNUM *prime = BN_new();
    BN_generate_prime_ex(prime, 1024, 0, nullptr, nullptr, nullptr);
    BIGNUM *primeMinus1 = BN_dup(prime);
    BN_sub_word(primeMinus1, 1);
    BN_CTX *ctx = BN_CTX_new();
    BIGNUM *primeD = BN_mod_inverse(nullptr, e, primeMinus1, ctx);
    // A multi-prime key whose d does not match: its primes cannot be recovered.
    EVP_PKEY *threePrimes = new_rsa_key(1024, 65537, 3);
    auto mp = [threePrimes](const char *pName) { return rsa_number(threePrimes, pName); };
    BIGNUM *mpN = mp(OSSL_PKEY_PARAM_RSA_N), *mpWrongD = mp(OSSL_PKEY_PARAM_RSA_D);
    BN_add_word(mpWrongD, 2);
    BIGNUM *mpPrimes[3] = {mp(OSSL_PKEY_PARAM_RSA_FACTOR1), mp(OSSL_PKEY_PARAM_RSA_FACTOR2),
                           mp(OSSL_PKEY_PARAM_RSA_FACTOR3)};
    // Three primes of 340 bits: a modulus of 1019 or 1020 bits, too short for
    // more than two primes by OpenSSL's check, with a d that matches.
    BIGNUM *small[3] = {BN_new(), BN_new(), BN_new()}, *smallN = BN_new(), *phi = BN_new();
    BN_one(smallN), BN_one(phi);
    for (BIGNUM *r : small) {
        BN_generate_prime_ex(r, 340, 0, nullptr, nullptr, nullptr);
        BN_mul(smallN, smallN, r, ctx);
        BN_sub_word(r, 1);
        BN_mul(phi, phi, r, ctx);
        BN_add_word(r, 1);
    }
    BIGNUM *smallD = BN_mod_inverse(nullptr, e, phi, ctx);
    const std::string kCheckFails = "key_tool: Key file error: OpenSSL's key check fails (";
    const std::string kNotCongruent = kCheckFails + "d e not congruent to 1): ";
    struct {
        const char *why;
        const BIGNUM *bn[6]; // n, e, d and the primes, as the PEM holds them; the key file holds n, e, d
        bool bEncryptToolRefuses;
        std::string imported; // import's message, up to the PEM's name
    } cases[] = {
        {"wrong d", {n, e, wrongD, p, q}, true, kNotCongruent},
        {"e = 1", {n, one, one, p, q}, true, kCheckFails + "bad e value): "},
        {"e = 2", {n, two, d, p, q}, true, kNotCongruent},
        {"n not p q", {prime, e, primeD, p, q}, false, kNotCongruent},
        {"3 primes, wrong d", {mpN, e, mpWrongD, mpPrimes[0], mpPrimes[1], mpPrimes[2]}, true,
         "key_tool: Key file error: a multi-prime RSA key whose private exponent does not match a modulus of 2 to 5 "
         "distinct primes: "},
        {"3 primes below 1024 bits", {smallN, e, smallD, small[0], small[1], small[2]}, false,
         kCheckFails + "invalid multi prime key): "},
    };
    for (const auto &c : cases) {
        EVP_PKEY *pkey = crafted_rsa(c.bn[0], c.bn[1], c.bn[2], c.bn[3], c.bn[4], c.bn[5]);
        ASSERT_NE(pkey, nullptr) << c.why;
        write_pem(dir.file("k.pem"), pkey, false);
        RunResult r = run_key_tool({"import", dir.file("k.pem"), dir.file("k.key")});
        EXPECT_EQ(r.status, 1) << c.why << ": " << r.err;
        EXPECT_EQ(r.err, c.imported + dir.file("k.pem") + "\n") << c.why;
        EXPECT_FALSE(file_exists(dir.file("k.key"))) << c.why;

        write_file(dir.file("crafted.key"), key_file(c.bn[0], c.bn[1], c.bn[2]));
        RunResult shown = run_key_tool({"show", dir.file("crafted.key")});
        EXPECT_EQ(shown.status, 1) << c.why;
        EXPECT_NE(shown.out.find("OpenSSL key check: failed"), std::string::npos) << c.why << ": " << shown.out;

        SigningFiles s(40000, 1); // with no code, and the crafted key
        write_file(s.code, Bytes{});
        write_file(s.key, key_file(c.bn[0], c.bn[1], c.bn[2]));
        RunResult signing = s.run();
        EXPECT_EQ(signing.status, c.bEncryptToolRefuses ? 1 : 0) << c.why;
        if (c.bEncryptToolRefuses) {
            EXPECT_EQ(signing.out, "Key file error: " + s.key + "\n") << c.why;
        }
        EVP_PKEY_free(pkey);
    }
    write_file(dir.file("good.key"), key_file(n, e, d));
    RunResult shown = run_key_tool({"show", dir.file("good.key")});
    EXPECT_EQ(shown.status, 0) << shown.out;
    EXPECT_NE(shown.out.find("OpenSSL key check: passed"), std::string::npos);
    for (BIGNUM *bn : {n, e, d, p, q, wrongD, one, two, prime, primeMinus1, primeD, mpN, mpWrongD, mpPrimes[0],
                       mpPrimes[1], mpPrimes[2], small[0], small[1], small[2], smallN, phi, smallD}) {
        BN_free(bn);
    }
    EVP_PKEY_free(threePrimes);
    BN_CTX_free(ctx);
    EVP_PKEY_free(good);
}

// Other sizes and types are refused keys (1); a PEM that cannot be decrypted
// is a file error (2) that says why; nothing is written in either case.
TEST(KeyToolPem, OtherKeysAndEncryptedKeys)
{
    TempDir dir;
    EVP_PKEY *ec = EVP_EC_gen("P-256");
    EVP_PKEY *dsa = openssl_dsa();
    EVP_PKEY *sizes[] = {new_rsa_key(1016), new_rsa_key(1025), new_rsa_key(2048)};
    const std::string notRsa = "Key file error: not an RSA key: ", size = " bits not supported (1017 to 1024): ";
    struct {
        const char *name;
        EVP_PKEY *pkey;
        bool bTraditional;
        std::string err; // after "key_tool: ", up to the PEM's name
    } others[] = {
        {"1016.pem", sizes[0], false, "Key size of 1016" + size}, {"ec8.pem", ec, false, notRsa},
        {"1025.pem", sizes[1], false, "Key size of 1025" + size}, {"ec.pem", ec, true, notRsa},
        {"2048.pem", sizes[2], false, "Key size of 2048" + size}, {"dsa.pem", dsa, true, notRsa},
    };
    for (const auto &c : others) {
        ASSERT_NE(c.pkey, nullptr) << c.name;
        write_pem(dir.file(c.name), c.pkey, c.bTraditional);
        RunResult r = run_key_tool({"import", dir.file(c.name), dir.file("k.key")});
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.err, "key_tool: " + c.err + dir.file(c.name) + "\n");
        EXPECT_FALSE(file_exists(dir.file("k.key"))) << c.name;
    }
    EXPECT_EQ(read_file(dir.file("ec.pem")).at(11), 'E') << "-----BEGIN EC PRIVATE KEY-----";
    EXPECT_EQ(read_file(dir.file("dsa.pem")).at(11), 'D') << "-----BEGIN DSA PRIVATE KEY-----";
    for (EVP_PKEY *pkey : {sizes[0], sizes[1], sizes[2], ec, dsa}) {
        EVP_PKEY_free(pkey);
    }
    write_file(dir.file("junk.pem"), Bytes{'n', 'o'});
    EXPECT_EQ(run_key_tool({"import", dir.file("junk.pem"), dir.file("k.key")}).status, 2);
    // An RSAPrivateKey holding a NULL and a BOOLEAN is unreadable, not a crash.
    std::string odd = "-----BEGIN RSA PRIVATE KEY-----\nMAgCAQAFAAEB/w==\n-----END RSA PRIVATE KEY-----\n";
    write_file(dir.file("odd.pem"), Bytes(odd.begin(), odd.end()));
    RunResult r = run_key_tool({"import", dir.file("odd.pem"), dir.file("k.key")});
    EXPECT_EQ(std::to_string(r.status) + r.err, "2key_tool: Private key cannot be read: " + dir.file("odd.pem") + "\n");

    EVP_PKEY *pkey = new_rsa_key(1024);
    std::string pem = dir.file("enc.pem");
    write_pem(pem, pkey, false, "secret");
    // No terminal (setsid) and no file: refused without reading standard input (nor with a file). An empty
    // line is a passphrase; the line needs no newline.
    struct { const char *file, *passphrase; int nStatus; std::string err; } tries[] = {
        {nullptr, "", 2, "key_tool: cannot decrypt " + pem + ": no passphrase\n"},
        {"wrong.txt", "nope\n", 2, "key_tool: cannot decrypt " + pem + ": wrong passphrase\n"},
        {"empty.txt", "\n", 2, "key_tool: cannot decrypt " + pem + ": wrong passphrase\n"},
        {"right.txt", "secret", 0, ""},
    };
    for (const auto &t : tries) {
        std::vector<std::string> argv{"/usr/bin/setsid", KEY_TOOL_PATH, "import", pem, dir.file("k.key")};
        if (t.file != nullptr) {
            write_file(dir.file(t.file), Bytes(t.passphrase, t.passphrase + strlen(t.passphrase)));
            argv.insert(argv.begin() + 3, {"--passphrase-file", dir.file(t.file)});
        }
        r = run_program(argv, 20, "secret\n");
        EXPECT_EQ(r.status, t.nStatus) << t.passphrase << r.err;
        EXPECT_EQ(r.err, t.err) << t.passphrase;
        EXPECT_EQ(file_exists(dir.file("k.key")), t.nStatus == 0) << t.passphrase;
    }
    // On a terminal it is asked without echo, which comes back however the entry ends: a line, or ^D (none).
    for (auto [pAnswer, nStatus] : {std::pair{"secret\n", 0}, {"\x04", 2}}) {
        int fdTerminal = -1;
        pid_t pid = forkpty(&fdTerminal, nullptr, nullptr, nullptr);
        if (pid == 0) {
            exec_program({KEY_TOOL_PATH, "import", "--force", pem, dir.file("k.key")});
        }
        std::string screen = read_until(fdTerminal, "Passphrase for ", 60);
        EXPECT_EQ(write(fdTerminal, pAnswer, strlen(pAnswer)), static_cast<ssize_t>(strlen(pAnswer)));
        screen += read_until(fdTerminal, nullptr, 60);
        int nWait = wait_program(pid);
        termios after{};
        EXPECT_TRUE(tcgetattr(fdTerminal, &after) == 0 && (after.c_lflag & ECHO) != 0) << screen;
        EXPECT_TRUE(WIFEXITED(nWait) && WEXITSTATUS(nWait) == nStatus) << screen;
        close(fdTerminal);
    }
    EXPECT_EQ(read_file(dir.file("k.key")), key_file_of(pkey));
    EVP_PKEY_free(pkey);
}

// The limits of --bits, a folder as key file, names starting with '-' after
// "--", and overwriting only with --force.
TEST(KeyToolFiles, OptionBoundariesAndFiles)
{
    TempDir dir;
    for (const char *bits : {"1016", "1025", "0", "abc", "1024x", ""}) {
        RunResult r = run_key_tool({"generate", "--bits", bits, dir.file("x.key")});
        EXPECT_EQ(r.status, 2) << bits;
        EXPECT_EQ(r.err.rfind("key_tool: --bits must be 1017 to 1024", 0), 0u) << r.err;
    }
    EXPECT_FALSE(file_exists(dir.file("x.key")));
    for (const char *bits : {"1017", "1024"}) {
        std::string keyFile = dir.file(std::string(bits) + ".key");
        ASSERT_EQ(run_key_tool({"generate", "--bits", bits, keyFile}).status, 0);
        EXPECT_NE(run_key_tool({"show", keyFile}).out.find(std::string("Modulus: ") + bits + " bits"),
                  std::string::npos);
    }
    RunResult folder = run_key_tool({"show", dir.path});
    EXPECT_EQ(folder.status, 2);
    EXPECT_EQ(folder.err, "key_tool: File read error: " + dir.path + ": Is a directory\n");
    std::string keyFile1017 = dir.file("1017.key");
    if (!SANITIZED_BUILD) { // the sanitizers' runtime must come first
        RunResult closing = run_program({"/usr/bin/env", std::string("LD_PRELOAD=") + IO_FAULT_SHIM_PATH,
                                         "IO_FAULT=close:/1017.key", KEY_TOOL_PATH, "show", keyFile1017});
        EXPECT_EQ(closing.status, 2);
        EXPECT_EQ(closing.err, "key_tool: File read error: " + keyFile1017 + ": Input/output error\n");
    }
    write_file(dir.file("empty.key"), Bytes{});
    RunResult empty = run_key_tool({"export", dir.file("empty.key"), dir.file("empty.pem")});
    EXPECT_EQ(empty.status, 1);
    EXPECT_EQ(empty.err, "key_tool: Key file holds no RSA public key: " + dir.file("empty.key") + "\n");
    EXPECT_FALSE(file_exists(dir.file("empty.pem")));
    EXPECT_EQ(run_key_tool({"show", dir.file("missing.key")}).status, 2);
    EXPECT_EQ(run_key_tool({"frobnicate"}).status, 2);
    EXPECT_EQ(run_key_tool({"show", "--bogus", dir.file("1024.key")}).status, 2);
    EXPECT_EQ(run_key_tool({"--version"}).status, 0);

    std::filesystem::current_path(dir.path);
    EXPECT_EQ(run_key_tool({"generate", "-dash.key"}).status, 2) << "taken for an option";
    EXPECT_EQ(run_key_tool({"generate", "--", "-dash.key"}).status, 0);
    EXPECT_EQ(read_file(dir.file("-dash.key")).size(), 1656u);
    std::filesystem::current_path("/");

    std::string keyFile = dir.file(std::string(255, 'k'));
    write_file(keyFile, Bytes{1, 2, 3});
    EXPECT_EQ(run_key_tool({"generate", keyFile}).status, 2);
    EXPECT_EQ(read_file(keyFile), (Bytes{1, 2, 3}));
    EXPECT_EQ(run_key_tool({"generate", "--force", "--bits", "1020", keyFile}).status, 0);
    EXPECT_NE(run_key_tool({"show", keyFile}).out.find("Modulus: 1020 bits"), std::string::npos);

    const TestKey &key = test_key(1024);
    write_file(keyFile, key_file(key.n, key.e, test_key(1017).d));
    RunResult r = run_key_tool({"show", keyFile});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Key pair: does not match"), std::string::npos);
}

// show hints at a value stored big-endian only when it is: never for good
// keys of any size (a 1017-bit modulus reversed would look like a good one),
// always for a reversed modulus whose top byte is even, and for a reversed
// exponent.
TEST(KeyToolShow, ByteReversedHintsOnlyForReversedValues)
{
    TempDir dir;
    const char *const kModulusHint = "Hint: the modulus looks byte-reversed";
    const char *const kExponentHint = "Hint: the public exponent looks byte-reversed";
    struct Case {
        std::string name;
        Bytes file;
        const char *hint;
    };
    std::vector<Case> rows;
    for (int bits : {1017, 1018, 1020, 1023, 1024}) {
        rows.push_back({std::to_string(bits) + " bits", key_file(test_key(bits)), nullptr});
    }
    Bytes reversedN; // the key file of a key whose modulus's top byte is even
    for (int i = 0; i < 64 && (reversedN.empty() || (reversedN[127] & 1) != 0); i++) {
        EVP_PKEY *pKey = new_rsa_key(1024);
        reversedN = key_file_of(pKey);
        EVP_PKEY_free(pKey);
    }
    ASSERT_EQ(reversedN[127] & 1, 0);
    Bytes reversedE = reversedN;
    std::reverse(reversedN.begin(), reversedN.begin() + 128);
    std::reverse(reversedE.begin() + 552, reversedE.begin() + 680);
    rows.push_back({"modulus reversed", reversedN, kModulusHint});
    rows.push_back({"exponent reversed", reversedE, kExponentHint});
    for (const auto &c : rows) {
        write_file(dir.file("k.key"), c.file);
        RunResult r = run_key_tool({"show", dir.file("k.key")});
        EXPECT_EQ(r.status, c.hint != nullptr ? 1 : 0) << c.name << ": " << r.out;
        for (const char *hint : {kModulusHint, kExponentHint}) {
            EXPECT_EQ(r.out.find(hint) != std::string::npos, hint == c.hint) << c.name << ": " << r.out;
        }
        const char *exponent = c.hint == kExponentHint ? "Public exponent: 1017 bits\nPrivate exponent: present"
                                                        : "Public exponent: 65537\nPrivate exponent: present";
        EXPECT_NE(r.out.find(exponent), std::string::npos) << c.name << ": " << r.out;
    }
}

// sign-request refuses what is not a request, and writes no signatures file
// for it: the exact message and status of each.
TEST(KeyToolSignRequest, WhatIsNotARequestIsRefused)
{
    TempDir dir;
    const TestKey &key = test_key(1024);
    std::string keyFile = dir.file("sign.key");
    write_file(keyFile, key_file(key));
    BIGNUM *even = BN_new();
    BN_set_word(even, 4);
    std::string evenKey = dir.file("even.key");
    write_file(evenKey, key_file(key.n, even, key.d));
    BN_free(even);
    Bytes request = random_bytes(512, 41);
    for (size_t i = 0; i < request.size(); i += 128) {
        request[i] = 0;
    }
    std::string sigs = dir.file("sigs.bin");
    std::string existing = dir.file("existing.bin");
    write_file(existing, Bytes{7});
    std::string missing = dir.file("missing");
    const std::string notRequest = "Not a signing request (512 bytes: four raw RSA inputs of 128 bytes): ";
    struct Case {
        std::string name;
        Bytes content;      // the request's bytes, where it is written
        std::string output; // the signatures file
        std::string key;
        int nStatus;
        std::string err; // after "key_tool: "
    };
    std::vector<Case> cases = {
        {"missing", {}, sigs, keyFile, 2, "File read error: " + missing + ": No such file or directory"},
        {"", {}, sigs, keyFile, 2, "File read error: " + dir.path + "/: Is a directory"},
        {"short", Bytes(request.begin(), request.end() - 1), sigs, keyFile, 1, notRequest + dir.file("short")},
        {"long", Bytes(513, 0), sigs, keyFile, 1, notRequest + dir.file("long")},
        {"request", request, existing, keyFile, 2, "File exists (use --force to replace it): " + existing},
        {"request", request, dir.file("request"), keyFile, 2, "Output file is an input file: " + dir.file("request")},
        {"request", request, keyFile, keyFile, 2, "Output file is an input file: " + keyFile},
        {"request", request, sigs, missing, 2, "File open error: " + missing + ": No such file or directory"},
        {"request", request, sigs, evenKey, 1, "Key file error: " + evenKey + ": the key has a modulus of 1024 bits and "
                                               "a public exponent of 4; a modulus of 1017 to 1024 bits that is odd and "
                                               "an odd public exponent of at least 3 are needed"},
    };
    for (int nInput : {0, 1, 2, 3}) { // each input with its first byte set (to 1 in input 2)
        std::string name = "not_zero" + std::to_string(nInput);
        Bytes bad = request;
        bad[128 * static_cast<size_t>(nInput)] = nInput == 2 ? 1 : 0x80;
        cases.push_back({name, bad, sigs, keyFile, 1, "Input " + std::to_string(nInput) + " of the request is not a "
                                                      "block of 127 bytes (its first byte is not zero): " + dir.file(name)});
    }
    for (const auto &c : cases) {
        std::string path = c.name.empty() ? dir.path + "/" : dir.file(c.name);
        if (!c.content.empty()) {
            write_file(path, c.content);
        }
        std::vector<std::string> args{"sign-request", path, c.output, c.key};
        if (c.output != existing) {
            args.insert(args.begin() + 1, "--force"); // so that only the request or the key can be refused
        }
        RunResult r = run_key_tool(args);
        EXPECT_EQ(r.status, c.nStatus) << c.err;
        EXPECT_EQ(r.err, "key_tool: " + c.err + "\n") << c.name;
        EXPECT_EQ(r.out, "") << c.err;
        EXPECT_FALSE(file_exists(sigs)) << c.err;
    }
    EXPECT_EQ(read_file(existing), Bytes{7});
    EXPECT_EQ(read_file(dir.file("request")), request);
}

} // namespace
