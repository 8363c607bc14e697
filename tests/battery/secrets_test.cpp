// SPDX-License-Identifier: MIT
// The pass phrase of a key in everything that others can read, the modes of what is written, and what names of others'
// making do to the log.
#include <algorithm>
#include <cstring>
#include <fstream>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "field.h"
#include "numbered_put.h"
#include "raw_line.h"
#include "tools/receiver_stream.h"

namespace kvr::test {
namespace {

namespace fs = std::filesystem;

constexpr char kPhrase[] = "correct-horse.%s%n.battery";

/// What the process shows of itself to the machine.
std::string visible(pid_t pid) {
    const fs::path folder = "/proc/" + std::to_string(pid);
    return contents(folder / "cmdline") + contents(folder / "environ") + contents(folder / "comm");
}

/// Text that a reader takes as text: no control character but the line feed, and UTF-8 as a whole.
void expect_printable(const std::string& text, const std::string& what) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        ASSERT_TRUE(byte == '\n' || (byte >= 0x20 && byte != 0x7f))
            << what << " has byte " << int{byte} << " after " << text.substr(i < 80 ? 0 : i - 80, 80);
    }
}

/// Neither the phrase to be seen nor a core file to be left.
void expect_discreet(pid_t pid, const std::string& phrase) {
    EXPECT_EQ(visible(pid).find(phrase), std::string::npos);
    const std::string limits = contents("/proc/" + std::to_string(pid) + "/limits");
    EXPECT_NE(limits.find("Max core file size        0                    0"), std::string::npos) << limits;
}

TEST(Secrets, ThePassPhraseIsNowhereToBeSeen) {
    Field field(Carrier::kTls13);
    const TlsMaterial& tls = tls_material();
    const fs::path phrase_file = field.home() / "phrase";
    const auto set_phrase = [&](const std::string& phrase) {
        std::ofstream(phrase_file) << phrase << '\n';
        Child set =
            field.start({"--qmgr", kSender, "set", "qmgr", "--keypass-file", phrase_file.native(),
                         "KEYFILE=" + tls.encrypted_client.key_file, "CERTFILE=" + tls.encrypted_client.cert_file});
        const std::string seen = visible(set.pid());
        EXPECT_EQ(seen.find(phrase), std::string::npos);
        EXPECT_EQ(set.result(), 0);
        fs::remove(phrase_file);
    };
    const auto expect_hidden = [&](const std::string& phrase) {
        for (const char* file : {"log", "out", "journal"}) {
            EXPECT_EQ(contents(field.home() / file).find(phrase), std::string::npos) << file;
        }
    };
    Child listener = field.listen();
    // The right phrase, a wrong one, one for a key of nobody, and a file that is no key.
    set_phrase(kKeyPass);
    {
        Child worker = field.run_channel();
        field.put_one_of_each();
        field.await_arrived(3);
        expect_discreet(worker.pid(), kKeyPass);
        for (const char* command : {"show", "status"}) {
            EXPECT_EQ(field.start({"--qmgr", kSender, command}).result(), 0);
            EXPECT_EQ(field.start({"--qmgr", kSender, "--json", command}).result(), 0);
        }
        EXPECT_EQ(worker.result_under(SIGTERM), 0);
    }
    expect_hidden(kKeyPass);
    set_phrase(kPhrase);
    const std::string garbage = (field.home() / "garbage").native();
    std::ofstream(garbage) << "-----BEGIN ENCRYPTED PRIVATE KEY-----\nAAAA\n-----END ENCRYPTED PRIVATE KEY-----\n";
    field.set_channel({{"SHORTRTY", "0"}});
    for (const std::string& key : {tls.encrypted_client.key_file, tls.server.key_file, garbage, tls.ca_file}) {
        field.set_qmgr({{"KEYFILE", key}});
        Child worker = field.run_channel();
        EXPECT_EQ(worker.result(), 1) << key;
    }
    EXPECT_GE(field.logged("tcpclient init error[-1:"), 4U);
    EXPECT_GE(field.logged("********"), 5U);
    field.set_qmgr({{"KEYFILE", "/nonexistent/key"}});
    EXPECT_EQ(field.run_channel().result(), 1);
    expect_hidden(kPhrase);
    field.expect_all_delivered();
}

TEST(Secrets, TheListenersPassPhraseEither) {
    Field field(Carrier::kTls13);
    const TlsMaterial& tls = tls_material();
    const fs::path phrase_file = field.home() / "phrase";
    for (const bool right : {true, false}) {
        const std::string phrase = right ? kKeyPass : kPhrase;
        std::ofstream(phrase_file) << phrase << '\n';
        const fs::path port = field.home() / "own-port";
        Child listener = field.start({"--qmgr", kReceiver, "listen", "--address", "127.0.0.1", "--port", "0",
                                      "--port-file", port.native(), "--spool", (field.home() / "spool").native(),
                                      "--tls", "--cert", tls.encrypted_client.cert_file, "--key",
                                      tls.encrypted_client.key_file, "--key-pass-file", phrase_file.native()});
        if (right) {
            await("the listener", [&] { return fs::exists(port); });
            expect_discreet(listener.pid(), phrase);
            EXPECT_EQ(end_listener(listener), 0);
        } else {
            EXPECT_EQ(listener.result(), 1);
        }
        EXPECT_EQ(contents(field.home() / "out").find(phrase), std::string::npos);
    }
}

/// One of everything that a sender and a receiver write, by programs with this prelude, in a home of its own.
void write_everything(Field& field, const std::string& home) {
    field.set_prelude("umask 0; exec");
    const auto run = [&](const std::vector<std::string>& arguments) {
        std::vector<std::string> all{"--home", home};
        all.insert(all.end(), arguments.begin(), arguments.end());
        return field.start(all);
    };
    const fs::path attached = field.home() / "attached";
    std::ofstream(attached) << "contents";
    EXPECT_EQ(run({"create", "EAST"}).result(), 0);
    EXPECT_EQ(run({"define", "queue", "TO.WEST"}).result(), 0);
    EXPECT_EQ(run({"define", "queue", "ORDERS"}).result(), 0);
    const fs::path port_file = home + "/port";
    Child listener = run({"listen", "--address", "127.0.0.1", "--port", "0", "--port-file", port_file.native(),
                          "--journal", home + "/journal"});
    await("the listener", [&] { return contents(port_file).find('\n') != std::string::npos; });
    const std::string port = std::to_string(std::stoi(contents(port_file)));
    EXPECT_EQ(run({"define", "channel", "EAST.WEST", "XMITQ=TO.WEST", "CONNAME=127.0.0.1(" + port + ")"}).result(), 0);
    EXPECT_EQ(run({"put", "TO.WEST", "data", "--dest", "ORDERS", "--attach", attached.native()}).result(), 0);
    Child worker = run({"run", "EAST.WEST", "--plugin", KVR_PLUGIN});
    EXPECT_EQ(run({"get", "ORDERS", "--wait", "30", "--out", home + "/got/"}).result(), 0);
    EXPECT_EQ(worker.result_under(SIGTERM), 0);
    EXPECT_EQ(end_listener(listener), 0);
}

void expect_private(const std::string& home, uid_t owner) {
    int entries = 0;
    for (const auto& entry : fs::recursive_directory_iterator(home)) {
        struct stat info {};
        ASSERT_EQ(lstat(entry.path().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777U, S_ISDIR(info.st_mode) ? 0700U : 0600U) << entry.path();
        EXPECT_EQ(info.st_uid, owner) << entry.path();
        ++entries;
    }
    EXPECT_GE(entries, 18);
}

TEST(Secrets, WhatIsWrittenIsPrivateWhateverTheUmask) {
    Field field;
    const std::string home = (field.home() / "fresh").native();
    write_everything(field, home);
    expect_private(home, ::geteuid());
}

/// Runs `work` as that user, who knows no password entry and no group.
int result_as(uid_t user, const std::function<int()>& work) {
    return Child::fork_off([&] {
               const bool changed = ::setgroups(0, nullptr) == 0 && ::setresgid(user, user, user) == 0 &&
                                    ::setresuid(user, user, user) == 0;
               return changed ? work() : -1;
           })
        .result();
}

TEST(Secrets, RootWorksOnAnothersStoreAsItsOwner) {
    constexpr uid_t kOwner = 54321;
    if (::geteuid() != 0 || result_as(kOwner, [] { return ::access(KVR_PLUGIN, R_OK); }) != 0) {
        GTEST_SKIP() << "for root alone, and where others may read the plug-in";
    }
    Field field;
    const fs::path above = field.home() / "above";
    fs::create_directory(above);
    ASSERT_EQ(::chown(above.c_str(), kOwner, kOwner), 0);
    fs::permissions(field.home(), fs::perms(0711));
    const std::string home = (above / "home").native();
    write_everything(field, home);
    expect_private(home, kOwner);
    const std::string own = (field.home() / "own").native();
    std::ofstream(own) << "for root's eyes";
    ASSERT_EQ(::chmod(own.c_str(), 0600), 0);
    const std::string file = "CERTFILE=" + own;
    for (const std::vector<std::string>& command : {std::vector<std::string>{"put", "TO.WEST", "--data-file", own},
                                                    {"put", "TO.WEST", "x", "--attach", own},
                                                    {"set", "qmgr", file},
                                                    {"set", "qmgr", "--keypass-file", own}}) {
        std::vector<std::string> all{"--home", home};
        all.insert(all.end(), command.begin(), command.end());
        EXPECT_EQ(field.start(all).result(), 1) << command.back();
        EXPECT_NE(contents(field.home() / "out").find("the owner of " + home + "/EAST"), std::string::npos);
    }
    const auto open = [&] {
        try {
            (void)Store::open(home + "/EAST")->drain("TO.WEST");
            return 0;
        } catch (const Error&) {
            return 1;
        }
    };
    EXPECT_EQ(result_as(kOwner, open), 0);
    EXPECT_EQ(Child::fork_off(open).result(), 1) << "root did not become the owner and opened the store all the same";
}

// What an owner, or whoever can write where a file is named, puts in a file's place.
TEST(Secrets, NoLinkIsFollowed) {
    Field field;
    const fs::path file = field.home() / "victim";
    const fs::path folder = field.home() / "victims";
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::owner_all);
    std::ofstream(file) << "precious";
    fs::permissions(file, fs::perms(0644));
    fs::permissions(folder, fs::perms::owner_all);
    const fs::path sender = field.home() / kSender;
    const fs::path receiver = field.home() / kReceiver;
    const fs::path log = sender / "log";
    const fs::path named = field.home() / "named";
    const std::vector<std::string> get{"--qmgr", kSender, "get", kXmitQueue, "--wait", "1"};
    const std::vector<std::string> run{"--qmgr", kSender, "run", kChannel, "--plugin", KVR_PLUGIN};
    const std::vector<std::string> listen{"--qmgr", kReceiver, "listen", "--address", "127.0.0.1", "--port", "0"};
    const auto with = [](std::vector<std::string> words, const std::string& option, const fs::path& path) {
        words.insert(words.end(), {option, path.native()});
        return words;
    };
    field.set_channel({{"SHORTRTY", "0"}}); // a worker that is not refused ends by itself, with the same status
    struct Case {
        fs::path link;
        fs::path target;
        std::vector<std::string> command;
    };
    std::vector<Case> cases{{sender / "run", folder, run},
                            {log, folder, run},
                            {log / (std::string(kChannel) + ".log"), file, run},
                            {named, file, with(run, "--log", named)},
                            {receiver / "spool", folder, listen},
                            {named, file, with(listen, "--journal", named)}};
    for (const auto& entry : fs::directory_iterator(sender / "queues")) {
        if (entry.path().extension() == ".fifo") {
            cases.push_back({entry.path(), file, get});
        }
    }
    for (const auto& [link, target, command] : cases) {
        fs::create_directories(link.parent_path());
        fs::permissions(link.parent_path(), fs::perms::owner_all);
        fs::remove_all(link);
        fs::create_symlink(target, link);
        EXPECT_EQ(field.start(command).result(), 1) << link;
        EXPECT_TRUE(fs::is_symlink(link)) << link;
        fs::remove(link);
        EXPECT_EQ(contents(file), "precious") << link;
        EXPECT_EQ(fs::status(file).permissions(), fs::perms(0644)) << link;
        EXPECT_TRUE(fs::is_empty(folder)) << link;
    }
    // A port file takes the place of what has its name, and so does the file that it was before.
    for (const char* link : {"named", "named.new"}) {
        fs::remove(named);
        fs::create_symlink(file, field.home() / link);
        Child listener = field.start(with(listen, "--port-file", named));
        await("the listener", [&] { return !fs::is_symlink(named) && fs::exists(named); });
        EXPECT_EQ(end_listener(listener), 0);
        EXPECT_EQ(contents(file), "precious") << link;
    }
}

TEST(Secrets, NothingStartsOnAStoreThatOthersCanWrite) {
    Field field;
    const fs::path store = field.home() / kSender;
    for (const fs::path& path : {store, store / "store", store / "store" / "data.mdb", store / "queues"}) {
        fs::permissions(path, fs::perms::others_write, fs::perm_options::add);
        EXPECT_EQ(field.run_channel().result(), 1) << path;
        EXPECT_EQ(field.start({"--qmgr", kSender, "put", kXmitQueue, "x"}).result(), 1) << path;
        fs::permissions(path, fs::perms::others_write, fs::perm_options::remove);
    }
    const std::string out = contents(field.home() / "out");
    EXPECT_NE(out.find("others can write to " + store.native()), std::string::npos) << out;
    EXPECT_EQ(field.depth(), 0U);
}

// Escape sequences for terminals, line feeds that would forge a line, bytes that are no text.
TEST(Secrets, NamesOfOthersMakingStayOneLineOfText) {
    constexpr char kForged[] = "\n2026-01-01T00:00:00.000Z 1 FORGED\r\x1b[2J\x07\xff\x9b"
                               "31m";
    Field field;
    Child listener = field.listen();
    Child worker = field.run_channel();
    const std::string forged = kForged;
    // A file's name and a host's, at the sender.
    const fs::path file = field.home() / "files" / ("name" + forged);
    T_KAVRO_MD descriptor{};
    std::memcpy(descriptor.sMsgId, forged.data(), std::min(forged.size(), sizeof(descriptor.sMsgId)));
    const std::string data = xmit_header_for(forged.substr(0, 31));
    std::ofstream(file) << "contents";
    for (const std::string& path : {file.native(), file.native() + ".missing"}) {
        field.sender().put(kXmitQueue, OutgoingMessage{&descriptor, std::vector{path}, data});
    }
    field.await_drained();
    EXPECT_EQ(worker.result_under(SIGTERM), 0);
    try {
        field.set_channel({{"CONNAME", "host" + forged + "(1)"}, {"SHORTRTY", "0"}});
        EXPECT_EQ(field.run_channel().result(), 1);
    } catch (const Error&) {
        SUCCEED() << "refused at its definition";
    }
    // A channel's name, a queue's and a file's, at the receiver.
    {
        const RawLine refused(field.port());
        ASSERT_TRUE(refused.send(bind_frame(forged)));
        refused.await_end();
    }
    const RawLine line(field.port());
    ASSERT_TRUE(line.send(bind_frame("FORGER") +
                          message_with_files(forged.substr(0, 32), "m", {{"name" + forged, "contents"}})));
    await("the dead letters", [&] { return field.receiver().queue_info(kDeadQueue).depth >= 2; });
    for (const char* command : {"show", "status"}) {
        EXPECT_EQ(field.start({"--qmgr", kReceiver, command}).result(), 0);
    }
    for (const char* command : {"browse", "get"}) {
        EXPECT_EQ(field.start({"--qmgr", kReceiver, command, kDeadQueue}).result(), 0);
    }
    EXPECT_EQ(end_listener(listener), 0);
    for (const char* text : {"log", "out", "journal"}) {
        const std::string written = contents(field.home() / text);
        EXPECT_NE(written.find("FORGED"), std::string::npos) << text;
        EXPECT_EQ(written.find("\n2026-01-01T00"), std::string::npos) << text;
        expect_printable(written, text);
    }
}

} // namespace
} // namespace kvr::test
