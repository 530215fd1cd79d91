// The command line end to end: a real process parses real arguments and exits.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "driver.h"
#include "rig/process.h"

namespace clitest {
namespace {

// The help at 40 columns. The --rate_limit_interval=1s flag fills 30 columns with its indent and
// two blanks follow, so help texts start after column 32 and have 8 left. "use rate" fits exactly,
// "rate limit" needs 10 and wraps, and a longer word such as "context-sensitive" stays whole and
// overruns. The --config flag is wider than 32, so its help begins on the next line; the two
// blanks that end its own line belong to the expected text.
const char kUsage40[] =
    "usage: velmora_exporter [<flags>]\n"
    "\n"
    "Flags:\n"
    "  -h, --help                    Show\n"
    "                                context-sensitive\n"
    "                                help\n"
    "                                (also\n"
    "                                try\n"
    "                                --help-long\n"
    "                                and\n"
    "                                --help-man).\n"
    "  -s, --scrape_uri=SCRAPE_URI   Scrape\n"
    "                                URI\n"
    "      --insecure                Ignore\n"
    "                                server\n"
    "                                certificate\n"
    "                                if using\n"
    "                                https,\n"
    "                                Default:\n"
    "                                false.\n"
    "  -c, --config=\"/etc/tarvo-exporter/velmora-exporter.yaml\"  \n"
    "                                Configuration\n"
    "                                file\n"
    "      --rate_limit_interval=1s  rate\n"
    "                                limit\n"
    "                                interval\n"
    "      --rate_limit_size=100     rate\n"
    "                                limit\n"
    "                                size\n"
    "      --use_ratelimit           use rate\n"
    "                                limit\n"
    "\n";

// gtest builds a new fixture for each test, so the files one test writes into dir_ are not there
// for the next.
class CommandLine : public ::testing::Test {
 protected:
  void SetUp() override { bin_ = DriverPath(dir_); }
  // Adds the fixed frame that the process prints around an error, so that the rows can give the
  // bare message.
  std::string Error(const std::string& message) {
    return "velmora_exporter: error: " + message + ", try --help\n";
  }
  rig::TempDir dir_;
  std::string bin_;
};

// One run of the program: the arguments after its name, then the exit status and the exact text
// expected on both streams.
struct Row {
  std::vector<std::string> args;
  int status;
  std::string out;  // for status 0 without output: the values report
  std::string err;
};

// The rows also pin down when a value is judged. An unknown flag ends the run even if --help
// follows, but "--rate_limit_size=abc" followed by --help still shows the help, so a malformed
// value must not be reported before the rest of the line has been read.
TEST_F(CommandLine, ValuesAndErrors) {
  // One line is one argument, with no quoting. The final newline opens no further line; otherwise
  // an empty argument would follow and be refused.
  const std::string args_file = dir_.Write("args", "--config\n/tmp/x.yaml\n");
  // Lines that start with "#" are dropped. The blank inside the path and the one after it both
  // survive, as the expected value "/tmp/a b.yaml " shows.
  const std::string commented =
      dir_.Write("commented", "# the config\n--config\n/tmp/a b.yaml \n# done\n");
  // The carriage returns have to go together with the newlines, or the flag's name would end in
  // one and be unknown.
  const std::string crlf = dir_.Write("crlf", "--rate_limit_size\r\n7\r\n");
  // The last line counts even without a newline. This file is named after --config, so its text
  // serves as the flag's value.
  const std::string value_only = dir_.Write("value", "/from/file.yaml");
  const std::string nested = dir_.Write("nested", "@" + args_file + "\n");
  const std::string blank = dir_.Write("blank", "--insecure\n\n");
  // Just a path: nothing is written there, so opening it must fail.
  const std::string missing = dir_.File("missing");
  const std::string ok0 = "";
  // Some rows need a closer look. Fractions are cut towards zero: 2.9 gives 2 and -2.9 gives -2.
  // 1e400 is too large for a double, while 1e19 is a good double but lies above the int64 limit of
  // about 9.22e18, so the two fail with different messages. A separate word such as "-5" is taken
  // for a flag and leaves --rate_limit_size without its value, though "=-2.9" works and a lone "-"
  // is a value. --insecure takes no value, so the "true" in "--insecure=true" is left over as a
  // stray argument.
  const std::vector<Row> rows = {
      {{}, 0, Values(), ""},
      {{"-c", "/tmp/x.yaml"}, 0, Values({{"config", "/tmp/x.yaml"}}), ""},
      {{"-c/tmp/x.yaml"}, 0, Values({{"config", "/tmp/x.yaml"}}), ""},
      {{"--config", "/tmp/x.yaml"}, 0, Values({{"config", "/tmp/x.yaml"}}), ""},
      {{"--config=/tmp/x.yaml"}, 0, Values({{"config", "/tmp/x.yaml"}}), ""},
      {{"--config="}, 0, Values({{"config", ""}}), ""},
      {{"--config=a=b"}, 0, Values({{"config", "a=b"}}), ""},
      {{"--config", "-"}, 0, Values({{"config", "-"}}), ""},
      {{"--use_ratelimit", "--rate_limit_size=10", "--rate_limit_interval=500ms"},
       0,
       Values({{"use_ratelimit", "true"},
               {"rate_limit_size", "10"},
               {"rate_limit_interval", "500ms"}}),
       ""},
      {{"--rate_limit_interval", "1m30s"}, 0, Values({{"rate_limit_interval", "1m30s"}}), ""},
      {{"--rate_limit_size=2.9"}, 0, Values({{"rate_limit_size", "2"}}), ""},
      {{"--rate_limit_size=-2.9"}, 0, Values({{"rate_limit_size", "-2"}}), ""},
      {{"--rate_limit_size=1e3"}, 0, Values({{"rate_limit_size", "1000"}}), ""},
      {{"--rate_limit_size", "7"}, 0, Values({{"rate_limit_size", "7"}}), ""},
      {{"--no-use_ratelimit"}, 0, Values(), ""},
      {{"--insecure", "-s", "http://h/m"},
       0,
       Values({{"insecure", "true"}, {"scrape_uri", "http://h/m"}}),
       ""},
      {{"-shttps://h"}, 0, Values({{"scrape_uri", "https://h"}}), ""},
      {{"--scrape_uri=ftp://x"}, 0, Values({{"scrape_uri", "ftp://x"}}), ""},
      {{"--"}, 0, Values(), ""},
      {{"--insecure", "--"}, 0, Values({{"insecure", "true"}}), ""},
      {{"@" + args_file}, 0, Values({{"config", "/tmp/x.yaml"}}), ""},
      {{"@" + commented}, 0, Values({{"config", "/tmp/a b.yaml "}}), ""},
      {{"@" + crlf}, 0, Values({{"rate_limit_size", "7"}}), ""},
      {{"--config", "@" + value_only}, 0, Values({{"config", "/from/file.yaml"}}), ""},
      // Errors.
      {{"--config"}, 1, "", Error("expected argument for flag '--config'")},
      {{"-c"}, 1, "", Error("expected argument for flag '-c'")},
      {{"--config", "--insecure"}, 1, "", Error("expected argument for flag '--config'")},
      {{"--config", "--", "x"}, 1, "", Error("expected argument for flag '--config'")},
      {{"--rate_limit_size", "-5"}, 1, "", Error("expected argument for flag '--rate_limit_size'")},
      {{"--foo"}, 1, "", Error("unknown long flag '--foo'")},
      {{"--foo=bar"}, 1, "", Error("unknown long flag '--foo'")},
      {{"--no-config=x"}, 1, "", Error("unknown long flag '--no-config'")},
      {{"--Config=x"}, 1, "", Error("unknown long flag '--Config'")},
      {{"-q"}, 1, "", Error("unknown short flag '-q'")},
      {{"-c", "a.yaml", "-c", "b.yaml"}, 1, "", Error("flag 'config' cannot be repeated")},
      {{"--insecure", "--no-insecure"}, 1, "", Error("flag 'insecure' cannot be repeated")},
      {{"extra"}, 1, "", Error("unexpected argument 'extra'")},
      {{"-"}, 1, "", Error("unexpected argument '-'")},
      {{"--", "--config"}, 1, "", Error("unexpected argument '--config'")},
      {{"--insecure=true"}, 1, "", Error("unexpected argument 'true'")},
      {{"--rate_limit_size=abc"},
       1,
       "",
       Error("strconv.ParseFloat: parsing \"abc\": invalid syntax")},
      {{"--rate_limit_size=1e400"},
       1,
       "",
       Error("strconv.ParseFloat: parsing \"1e400\": value out of range")},
      {{"--rate_limit_size=1e19"},
       1,
       "",
       Error("strconv.ParseInt: parsing \"1e19\": value out of range")},
      {{"--rate_limit_interval=7d"}, 1, "", Error("time: unknown unit \"d\" in duration \"7d\"")},
      {{"--rate_limit_interval=5"}, 1, "", Error("time: missing unit in duration \"5\"")},
      {{"--rate_limit_interval="}, 1, "", Error("time: invalid duration \"\"")},
      {{"@"}, 1, "", Error("expected @ file to expand arguments from")},
      {{"@" + missing},
       1,
       "",
       Error("failed to open arguments file \"" + missing + "\": open " + missing +
             ": no such file or directory")},
      {{"@" + dir_.path()},
       1,
       "",
       Error("failed to read arguments from \"" + dir_.path() + "\": read " + dir_.path() +
             ": is a directory")},
      // Lines of an argument file are taken as they are: no second expansion, empty lines kept.
      {{"@" + nested}, 1, "", Error("unexpected argument '@" + args_file + "'")},
      {{"@" + blank}, 1, "", Error("unexpected argument ''")},
      // The first mistake ends the parse; a help request before it still wins.
      {{"--foo", "--help"}, 1, "", Error("unknown long flag '--foo'")},
      {{"--help", "--foo"}, 0, "", kUsage80},
      {{"-h"}, 0, "", kUsage80},
      {{"--help"}, 0, "", kUsage80},
      {{"--rate_limit_size=abc", "--help"}, 0, "", kUsage80},
      {{"--no-help"}, 0, Values(), ""},
  };
  for (const Row& row : rows) {
    std::string shown;
    // The brackets keep empty arguments and those with blanks visible in a failure message.
    for (const auto& a : row.args) shown += "[" + a + "]";
    SCOPED_TRACE("args: " + shown);
    rig::RunResult r = RunDriver(bin_, row.args);
    EXPECT_EQ(r.status, row.status);
    // Both streams are compared in full, so stray output on the one that should be empty fails the
    // row too.
    EXPECT_EQ(r.out, row.out);
    EXPECT_EQ(r.err, row.err);
  }
}

TEST_F(CommandLine, UsageFollowsColumns) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"80", kUsage80}, {"40", kUsage40}, {"abc", kUsage80},  // not a number, no terminal: 80
  };
  for (const auto& [columns, usage] : rows) {
    SCOPED_TRACE("COLUMNS=" + columns);
    rig::RunResult r = RunDriver(bin_, {"--help"}, {{"COLUMNS", columns}});
    EXPECT_EQ(r.status, 0);
    // Help that was asked for goes to standard error, which leaves standard output empty.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, usage);
  }
}

// Without COLUMNS the width is that of the terminal on standard error.
TEST_F(CommandLine, UsageFollowsTerminalWidth) {
  int master = -1, slave = -1;
  winsize ws{};
  // The width is set on the terminal itself, so the 40-column text can come out only if the
  // program asks the terminal.
  ws.ws_col = 40;
  ws.ws_row = 24;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &ws), 0);
  // Standard output becomes a pipe, which leaves standard error as the stream to take the width
  // from.
  int out_pipe[2];
  ASSERT_EQ(pipe(out_pipe), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(slave, 2);
    close(master);
    // A COLUMNS value inherited from the caller would take precedence over the terminal.
    unsetenv("COLUMNS");
    // This child is started without RunDriver, so it gets the variable here, as the shells in the
    // completion tests do.
    setenv("VX_CLI_DRIVER", "1", 1);
    execl(bin_.c_str(), bin_.c_str(), "--help", static_cast<char*>(nullptr));
    // Reached only when execl fails. Unlike exit, _exit runs no exit handlers and flushes no
    // buffers copied from the test process; the status 127 then fails the check below.
    _exit(127);
  }
  // The parent has to give up its copy of the slave side, or the read loop would never see the
  // terminal close.
  close(slave);
  close(out_pipe[1]);
  std::string err;
  char buf[4096];
  // The output is drained before waitpid: a child that filled the terminal's buffer would block in
  // its write, and waiting first would then never end.
  for (;;) {
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child has closed its side
    err.append(buf, static_cast<size_t>(n));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  close(master);
  close(out_pipe[0]);
  // WEXITSTATUS has a meaning only for a normal exit, so a child killed by a signal must stop the
  // test here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The terminal turns each newline into CR LF.
  std::string expected;
  for (char c : std::string(kUsage40)) {
    if (c == '\n') expected += '\r';
    expected += c;
  }
  EXPECT_EQ(err, expected);
}

TEST_F(CommandLine, GeneratedOutputsGoToStdout) {
  struct Out {
    std::string flag;
    std::string must_contain;
  };
  // Each output is recognised by a fragment typical of it. For --help-long that is a hidden flag,
  // which the plain help leaves out.
  const std::vector<Out> rows = {
      {"--help-long", "--completion-script-bash"},
      {"--help-man", ".SH OPTIONS"},
      {"--completion-script-bash", "complete -o default -F"},
      {"--completion-script-zsh", "#compdef velmora_exporter"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.flag);
    rig::RunResult r = RunDriver(bin_, {row.flag});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find(row.must_contain), std::string::npos) << r.out;
  }
  // The long form keeps the usage layout and adds the parser's own hidden flags.
  rig::RunResult r = RunDriver(bin_, {"--help-long"});
  // The match is tied to position 0, so nothing may be printed before the usage line.
  EXPECT_EQ(r.out.rfind("usage: velmora_exporter [<flags>]\n\nFlags:\n", 0), 0u);
  EXPECT_NE(r.out.find("      --help-man"), std::string::npos);
  // The trailing blanks are the gap before the help column; this flag is too wide for it, so the
  // line breaks right after them.
  EXPECT_NE(r.out.find("  -c, --config=\"/etc/tarvo-exporter/velmora-exporter.yaml\"  \n"),
            std::string::npos);
}

TEST_F(CommandLine, CompletionsOfTheLastArgument) {
  // The last argument is the prefix to complete: "--rate" fits two flags, "--u" one, and an empty
  // prefix all the visible ones. "some" fits none, as the names offered begin with "--". What
  // stands before it matters as well: --insecure takes no value, so flags are offered after it,
  // whereas --config still waits for its value and nothing is offered.
  const std::vector<std::pair<std::vector<std::string>, std::string>> rows = {
      {{"--completion-bash", "--rate"}, "--rate_limit_interval\n--rate_limit_size\n"},
      {{"--completion-bash", "--insecure", "--u"}, "--use_ratelimit\n"},
      {{"--completion-bash", "--c"}, "--config\n"},
      {{"--completion-bash", "--zzz"}, ""},
      {{"--completion-bash", "--config", ""}, ""},  // a value: left to file completion
      {{"--completion-bash", "some"}, ""},
      {{"--completion-bash", "--hel"}, "--help\n"},  // hidden flags are not offered
      {{"--completion-bash", ""},
       "--help\n--scrape_uri\n--insecure\n--config\n--rate_limit_interval\n--rate_limit_size\n"
       "--use_ratelimit\n"},
      // Completion ignores mistakes elsewhere on the line.
      {{"--bogus", "--completion-bash", "--use"}, "--use_ratelimit\n"},
  };
  for (const auto& [args, out] : rows) {
    SCOPED_TRACE(args.back());
    rig::RunResult r = RunDriver(bin_, args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, "");
  }
}

// The generated bash script, sourced in a real bash, completes by calling the program back.
TEST_F(CommandLine, BashCompletionScriptCompletes) {
  rig::RunResult script = RunDriver(bin_, {"--completion-script-bash"});
  ASSERT_EQ(script.status, 0);
  const std::string path = dir_.Write("completion.bash", script.out);
  // With set -u, an unset variable used by the generated script becomes an error. The function's
  // name is cut out of what complete -p prints: first everything up to "-F " goes, then everything
  // from the next blank. The helper try plays the part of bash: it puts the words into COMP_WORDS
  // and the index of the last one into COMP_CWORD, calls the function and prints COMPREPLY with
  // "|" after each entry.
  const std::string bash = R"(
set -u
source "$SCRIPT"
registration=$(complete -p velmora_exporter) || exit 9
fn=${registration#*-F }; fn=${fn%% *}
try() { COMP_WORDS=("$@"); COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 )); COMPREPLY=(); "$fn";
        printf '%s|' "${COMPREPLY[@]}"; echo; }
try "$BIN" --rate
try "$BIN" --insecure --use
try "$BIN" --config ''
try "$BIN" '$(touch pwned)'
[ -e pwned ] && echo PWNED
echo "$registration"
)";
  // The shell changes to the temporary directory first, so a file with the relative name pwned
  // could appear only there.
  rig::RunResult r = rig::RunCommand(
      {"bash", "--norc", "--noprofile", "-c", "cd \"$DIR\" && " + bash},
      {{"SCRIPT", path}, {"BIN", bin_}, {"VX_CLI_DRIVER", "1"}, {"DIR", dir_.path()}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // An empty reply prints a single "|", because printf runs its format once even without
  // arguments. The fourth line covers a word that looks like a command substitution: it must be
  // handled as plain text. If it were run, the file pwned would exist and an extra PWNED line
  // would follow.
  EXPECT_EQ(r.out,
            "--rate_limit_interval|--rate_limit_size|\n"
            "--use_ratelimit|\n"
            "|\n"
            "|\n"
            "complete -o default -F _velmora_exporter_completion velmora_exporter\n");
}

// The zsh script registers itself with compdef and hands the program's answers to compadd.
TEST_F(CommandLine, ZshCompletionScriptCompletes) {
  rig::RunResult script = RunDriver(bin_, {"--completion-script-zsh"});
  ASSERT_EQ(script.status, 0);
  const std::string path = dir_.Write("completion.zsh", script.out);
  // The stubs replace functions of zsh's completion system, which is not loaded here, and print
  // how they were called. The compadd stub drops a leading "--" and joins the rest with "|".
  // Arrays in zsh count from 1, so CURRENT=2 is the word right after the program.
  const std::string zsh = R"(
compdef() { print -r -- "compdef $*"; }
compadd() { [[ $1 == -- ]] && shift; print -r -- "compadd ${(j:|:)@}"; }
_files() { print -r -- "files"; }
source "$SCRIPT"
words=("$BIN" --rate); CURRENT=2; _velmora_exporter_completion
words=("$BIN" --config ''); CURRENT=3; _velmora_exporter_completion
)";
  // The -f option skips the user's startup files, which could define functions or options of their
  // own.
  rig::RunResult r = rig::RunCommand({"zsh", "-f", "-c", zsh},
                                     {{"SCRIPT", path}, {"BIN", bin_}, {"VX_CLI_DRIVER", "1"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The first line comes from sourcing the script, the others from the two calls. For the value of
  // --config the program offers nothing, and the script turns to _files.
  EXPECT_EQ(r.out,
            "compdef _velmora_exporter_completion velmora_exporter\n"
            "compadd --rate_limit_interval|--rate_limit_size\n"
            "files\n");
}

// Installed as _velmora_exporter in $fpath (as the package does), compinit autoloads the script
// on the first completion: that very first completion is answered, and nothing is re-registered.
TEST_F(CommandLine, ZshCompletionScriptCompletesWhenAutoloaded) {
  rig::RunResult script = RunDriver(bin_, {"--completion-script-zsh"});
  ASSERT_EQ(script.status, 0);
  // A directory of its own, put first in fpath, makes sure that this script is found before an
  // installed one of the same name.
  rig::TempDir fpath;
  fpath.Write("_velmora_exporter", script.out);
  // autoload merely marks the name; zsh reads the file when the function is first called and runs
  // its text as that call. The script therefore has to answer at once in this case, while sourcing
  // it has to register it. The second and third calls check that the function left behind by the
  // first still works.
  const std::string zsh = R"(
compdef() { print -r -- "compdef $*"; }
compadd() { [[ $1 == -- ]] && shift; print -r -- "compadd ${(j:|:)@}"; }
_files() { print -r -- "files"; }
fpath=("$FPATH_DIR" $fpath)
autoload -Uz _velmora_exporter
words=("$BIN" --rate); CURRENT=2; _velmora_exporter
words=("$BIN" --use); CURRENT=2; _velmora_exporter
words=("$BIN" -c ''); CURRENT=3; _velmora_exporter
)";
  rig::RunResult r =
      rig::RunCommand({"zsh", "-f", "-c", zsh},
                      {{"FPATH_DIR", fpath.path()}, {"BIN", bin_}, {"VX_CLI_DRIVER", "1"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The compdef stub would print any registration, so the absence of such a line is part of the
  // check.
  EXPECT_EQ(r.out,
            "compadd --rate_limit_interval|--rate_limit_size\n"
            "compadd --use_ratelimit\n"
            "files\n");
}

// The manual page is real man markup: man renders it without complaint.
TEST_F(CommandLine, ManPageRenders) {
  rig::RunResult page = RunDriver(bin_, {"--help-man"});
  ASSERT_EQ(page.status, 0);
  // The page is read from standard input. A fixed width and cat as the pager keep the result
  // independent of the terminal and stop an interactive pager from waiting for a key.
  rig::RunResult r = rig::RunCommand(
      {"man", "-l", "-"}, {{"MANWIDTH", "80"}, {"MANPAGER", "cat"}, {"PAGER", "cat"}}, page.out);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // man justifies the text: compare with runs of blanks made single.
  std::string text;
  // Only blanks are merged and newlines stay, so the indent of a wrapped line shrinks to one
  // blank. That is why the expected help text contains a newline, one blank and then
  // "--help-man).".
  for (char c : r.out) {
    if (c == ' ' && !text.empty() && text.back() == ' ') continue;
    text += c;
  }
  const std::vector<std::string> expected = {
      "NAME",
      "velmora_exporter",
      "SYNOPSIS",
      "OPTIONS",
      "-h, --help",
      "Show context-sensitive help (also try --help-long and\n --help-man).",
      "-s, --scrape_uri=SCRAPE_URI",
      "--config=\"/etc/tarvo-exporter/velmora-exporter.yaml\"",
      "--rate_limit_interval=1s",
      "--rate_limit_size=100",
      "--use_ratelimit",
      "use rate limit"};
  for (const auto& line : expected) {
    // Searching for fragments leaves the page's header, footer and spacing to the installed man.
    EXPECT_NE(text.find(line), std::string::npos) << "missing " << line << " in\n" << r.out;
  }
  // Hidden flags stay out of the page.
  EXPECT_EQ(text.find("completion-bash"), std::string::npos);
}

// The application name is the base name of the program path.
TEST_F(CommandLine, NameIsTheBaseName) {
  // A name unlike the usual one is needed here: with velmora_exporter, a name fixed in the program
  // would pass as well.
  std::string other = DriverPath(dir_, "other-name");
  rig::RunResult r = RunDriver(other, {"--foo"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "other-name: error: unknown long flag '--foo', try --help\n");
  r = RunDriver(other, {"-h"});
  // The usage line must take its name from the path just as the error message does.
  EXPECT_EQ(r.err.rfind("usage: other-name [<flags>]\n", 0), 0u);
}

}  // namespace
}  // namespace clitest
