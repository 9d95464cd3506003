#include "command/reference.h"

#include <set>
#include <span>
#include <vector>

#include "command/group.h"
#include "command/run.h"

namespace kelto::command {

namespace {

// Its pieces, appended in order. (GCC 12 at -O3 reports a false overlap in `"literal" + std::string`.)
template <class... Pieces>
std::string cat(const Pieces&... pieces) {
  std::string out;
  (out.append(pieces), ...);
  return out;
}

std::string joined(const std::vector<std::string_view>& words, std::string_view separator) {
  std::string out;
  for (std::string_view w : words) {
    if (!out.empty()) out += separator;
    out += w;
  }
  return out;
}

// Every option name, global or of any subcommand, for which `keep` holds somewhere.
template <class Keep>
std::vector<std::string_view> optionsWhere(Keep keep) {
  std::set<std::string_view> names;
  for (const Option& o : globalOptions()) {
    if (keep(o)) names.insert(o.name);
  }
  for (const Group* g : groups()) {
    for (const Subcommand& s : g->subcommands) {
      for (const Option& o : s.options) {
        if (keep(o)) names.insert(o.name);
      }
    }
  }
  return {names.begin(), names.end()};
}

// The options that take a value: the parser gives the next argument to any of them, wherever it
// stands, and so does completion.
std::vector<std::string_view> valueOptions() {
  return optionsWhere([](const Option& o) { return o.takesValue(); });
}

// The options whose value names a file (to read, to write, or "@" and a path): only these complete as
// file names.
std::vector<std::string_view> fileOptions() {
  return optionsWhere([](const Option& o) { return namesFile(o.value); });
}

std::vector<std::string_view> globalNames() {
  std::vector<std::string_view> names;
  for (const Option& o : globalOptions()) names.push_back(o.name);
  return names;
}

std::vector<std::string_view> groupNames() {
  std::vector<std::string_view> names;
  for (const Group* g : groups()) names.push_back(g->name);
  return names;
}

std::vector<std::string_view> subcommandNames(const Group& g) {
  std::vector<std::string_view> names;
  for (const Subcommand& s : g.subcommands) names.push_back(s.name);
  return names;
}

std::vector<std::string_view> optionNames(const Subcommand& s) {
  std::vector<std::string_view> names;
  for (const Option& o : s.options) names.push_back(o.name);
  return names;
}

// Both scripts walk the words before the cursor the way the parser does: an option that takes a value
// consumes the next word, the first two other words that are not options name the group and the
// subcommand.
constexpr std::string_view kBashScript =
    R"(# bash completion for kelto: its groups, subcommands and options. Generated from kelto's command
# table when kelto is built.
_kelto() {
  # bash splits words at "=", "@" and ":" too ("--file=x", "@request.json"): pieces the line does not
  # separate by blanks are joined back into the argument kelto will see.
  local -a args=()
  local rest="$COMP_LINE" word i
  for ((i = 0; i <= COMP_CWORD; i++)); do
    word="${COMP_WORDS[i]}"
    if ((i > 1)) && [[ $rest != [[:blank:]]* ]]; then
      args[-1]+="$word"
    else
      args+=("$word")
    fi
    rest="${rest#"${rest%%[![:blank:]]*}"}"
    rest="${rest#"$word"}"
  done
  local cur="${args[-1]}" group="" sub="" expect="" words=""
  for ((i = 1; i < ${#args[@]} - 1; i++)); do
    if [[ -n $expect ]]; then
      expect=""
      continue
    fi
    case "${args[i]}" in
      @VALUE_OPTIONS@) expect="${args[i]}" ;;
      -*) ;;
      *) if [[ -z $group ]]; then group="${args[i]}"; elif [[ -z $sub ]]; then sub="${args[i]}"; fi ;;
    esac
  done
  # The value of an option that takes a file, given apart or after "=", completes as a file name, also
  # after an "@"; any other value is the user's to type.
  local file="$cur"
  if [[ -z $expect && $cur == --*=* ]]; then
    case "${cur%%=*}" in
      @VALUE_OPTIONS@) expect="${cur%%=*}" file="${cur#*=}" ;;
    esac
  fi
  if [[ -n $expect ]]; then
    case "$expect" in
      @FILE_OPTIONS@) ;;
      *) return 0 ;;
    esac
    # What the line replaces: the word at the cursor, less a leading "=", "@" or ":" bash split off.
    word="${COMP_WORDS[COMP_CWORD]}"
    [[ -z ${word//[=@:]/} ]] && word=""
    local prefix=""
    if [[ $file == @* ]]; then
      file="${file#@}"
      [[ $word == @* ]] && prefix="@"
    fi
    [[ $prefix$file == "$word" ]] || return 0
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -f -P "$prefix" -- "$file")
    return 0
  fi
  if [[ $cur == -* ]]; then
    if [[ -n $sub ]]; then
      case "$group $sub" in
@SUBCOMMAND_OPTIONS@      esac
    fi
    words+=" @GLOBAL_OPTIONS@"
  elif [[ -z $group ]]; then
    words="@GROUPS@"
  elif [[ -z $sub ]]; then
    case "$group" in
@SUBCOMMANDS@    esac
  fi
  mapfile -t COMPREPLY < <(compgen -W "$words" -- "$cur")
}
complete -F _kelto kelto
)";

constexpr std::string_view kZshScript = R"(#compdef kelto
# zsh completion for kelto: its groups, subcommands and options. Generated from kelto's command table
# when kelto is built.
local cur="${words[CURRENT]}" group="" sub="" expect="" word i
local -a reply
for (( i = 2; i < CURRENT; i++ )); do
  word="${words[i]}"
  if [[ -n $expect ]]; then
    expect=""
    continue
  fi
  case "$word" in
    (@VALUE_OPTIONS@) expect="$word" ;;
    (-*) ;;
    (*) if [[ -z $group ]]; then group="$word"; elif [[ -z $sub ]]; then sub="$word"; fi ;;
  esac
done
if [[ -z $expect && $cur == --*=* ]]; then
  case "${cur%%=*}" in
    (@VALUE_OPTIONS@) expect="${cur%%=*}"; compset -P '*=' ;;
    (*) return 1 ;;
  esac
fi
if [[ -n $expect ]]; then
  case "$expect" in
    (@FILE_OPTIONS@) ;;
    (*) return 1 ;;
  esac
  compset -P '@'
  _files
  return
fi
if [[ $cur == -* ]]; then
  if [[ -n $sub ]]; then
    case "$group $sub" in
@SUBCOMMAND_OPTIONS@    esac
  fi
  reply+=(@GLOBAL_OPTIONS@)
elif [[ -z $group ]]; then
  reply=(@GROUPS@)
elif [[ -z $sub ]]; then
  case "$group" in
@SUBCOMMANDS@  esac
fi
compadd -a reply
)";

std::string replaced(std::string_view text, std::string_view placeholder, std::string_view with) {
  std::string out;
  for (std::size_t at = 0;;) {
    const std::size_t next = text.find(placeholder, at);
    out += text.substr(at, next - at);
    if (next == std::string_view::npos) return out;
    out += with;
    at = next + placeholder.size();
  }
}

// How a shell writes a case arm that sets the words to offer: `"assets list") words="--after --limit" ;;`
// in bash, `("assets list") reply=(--after --limit) ;;` in zsh.
struct Shell {
  std::string_view open;    // before a pattern: "" in bash, "(" in zsh
  std::string_view set;     // how an arm sets its list: `words="` or `reply=(`
  std::string_view close;   // the end of that list
  std::string_view indent;  // of the arms for groups; those for subcommands sit two spaces deeper
};

std::string arm(const Shell& sh, std::string_view pattern, const std::vector<std::string_view>& values,
                std::string_view indent) {
  return cat(indent, sh.open, pattern, ") ", sh.set, joined(values, " "), sh.close, " ;;\n");
}

std::string script(std::string_view text, const Shell& sh) {
  std::string subcommands, options;
  for (const Group* g : groups()) {
    subcommands += arm(sh, g->name, subcommandNames(*g), sh.indent);
    for (const Subcommand& s : g->subcommands) {
      if (s.options.empty()) continue;
      options += arm(sh, cat("\"", g->name, " ", s.name, "\""), optionNames(s), cat(sh.indent, "  "));
    }
  }
  std::string out(text);
  out = replaced(out, "@VALUE_OPTIONS@", joined(valueOptions(), "|"));
  out = replaced(out, "@FILE_OPTIONS@", joined(fileOptions(), "|"));
  out = replaced(out, "@GLOBAL_OPTIONS@", joined(globalNames(), " "));
  out = replaced(out, "@GROUPS@", joined(groupNames(), " "));
  out = replaced(out, "@SUBCOMMANDS@", subcommands);
  return replaced(out, "@SUBCOMMAND_OPTIONS@", options);
}

// The manual page.

// Text for a roff text line: backslashes, hyphens (so that options copy as typed) and a leading
// control character escaped.
std::string roff(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  if (out.starts_with('.') || out.starts_with('\'')) out.insert(0, "\\&");
  return out;
}

std::string bold(std::string_view text) {
  return cat("\\fB", roff(text), "\\fR");
}

std::string italic(std::string_view text) {
  return cat("\\fI", roff(text), "\\fR");
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    out.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// The help text's paragraphs, split at its empty lines.
std::vector<std::vector<std::string_view>> paragraphs(std::string_view text) {
  std::vector<std::vector<std::string_view>> out(1);
  for (std::string_view line : lines(text)) {
    if (line.empty()) {
      if (!out.back().empty()) out.emplace_back();
    } else {
      out.back().push_back(line);
    }
  }
  if (out.back().empty()) out.pop_back();
  return out;
}

// An indented help line, "  term   description": the term ends at the first run of two spaces.
std::pair<std::string_view, std::string_view> termAndDescription(std::string_view line) {
  line.remove_prefix(line.find_first_not_of(' '));
  const std::size_t gap = line.find("  ");
  if (gap == std::string_view::npos) return {line, {}};
  std::string_view description = line.substr(gap);
  description.remove_prefix(description.find_first_not_of(' '));
  return {line.substr(0, gap), description};
}

// An indented paragraph as a list of tagged paragraphs: the term in bold, its description below.
std::string taggedList(const std::vector<std::string_view>& paragraph) {
  std::string out;
  for (std::string_view line : paragraph) {
    auto [term, description] = termAndDescription(line);
    out += cat(".TP\n", bold(term), "\n", roff(description), "\n");
  }
  return out;
}

// Running Chinese text has no spaces: lines break between any two ideographs, but never before a
// closing mark (，。；：、）) or after an opening one, and are set ragged right, as nothing can be
// stretched to justify them. No hyphenation: option names must read as typed.
constexpr std::string_view kChineseText =
    ".ad l\n"
    ".nh\n"
    ".class [ideograph] \\[u3400]-\\[u9FFF]\n"
    ".cflags 512 \\C'[ideograph]'\n"
    ".class [closing] \\[u3001] \\[u3002] \\[uFF01] \\[uFF09] \\[uFF0C] \\[uFF1A] \\[uFF1B] \\[uFF1F]\n"
    ".cflags 128 \\C'[closing]'\n"
    ".class [opening] \\[uFF08]\n"
    ".cflags 256 \\C'[opening]'\n";

// "kelto group subcommand --required <模型ID> [--flag] [--option <值>] <positional>": a required option
// stands without brackets, each option is kept on one line with its value's placeholder.
std::string synopsis(const Group& g, const Subcommand& s) {
  std::string out = bold(cat("kelto ", g.name, " ", s.name));
  for (const Option& o : s.options) {
    const std::string part = o.takesValue() ? cat(bold(o.name), "\\~", italic(o.placeholder)) : bold(o.name);
    out += o.required ? cat(" ", part) : cat(" [", part, "]");
  }
  for (std::string_view p : s.positionals) out += cat(" ", italic(p));
  return out;
}

// Every subcommand's synopsis, tagging its summary.
std::string commandsSection() {
  std::string out = ".SH COMMANDS\n";
  for (const Group* g : groups()) {
    out += cat(".SS ", g->name, "\n");
    for (const Subcommand& s : g->subcommands)
      out += cat(".TP\n", synopsis(*g, s), "\n", roff(s.summary), "\n");
  }
  return out;
}

// A tagged paragraph of a fixed section: the term in bold, its description below.
struct Entry {
  std::string_view term;
  std::string_view description;
};

std::string entries(std::span<const Entry> list) {
  std::string out;
  for (const Entry& e : list) out += cat(".TP\n", bold(e.term), "\n", roff(e.description), "\n");
  return out;
}

constexpr Entry kExitStatus[] = {
    {"0", "结果已输出（包括 --help 和 --version）。"},
    {"1", "命令失败：错误以“代码: 消息”写入标准错误；使用 --json 时以 {\"error\":…} 写入标准输出。"},
};

// The variables the program reads beyond the global options' own (listed from the help text above).
constexpr Entry kEnvironment[] = {
    {"KELTO_DEBUG",
     "设置且不为 0 时，在标准错误写出诊断行（kelto debug: …）：每次 HTTP 交换及其失败原因，以及 USAGE_ERROR "
     "违反的参数规则。不含任何凭据。"},
    {"KELTO_PROGRESS_FD",
     "供运行 kelto 的程序（kelto-mcp）读取传输进度。"
     "值为一个继承来、可写入的管道的描述符号（大于 2）时，"
     "assets upload、resume 和 download 在开始时、传输中每秒至多十次以及结束时向其写一行"
     "“阶段 已完成字节数 总字节数”，阶段为 upload、download 或 verify（续传前校验文件）。"
     "不是这样的管道时忽略；标准输出和标准错误不变，不含任何凭据。Windows 上不写。"},
    {"SSL_CERT_FILE", "校验服务器证书所用的 PEM 根证书文件，代替系统根证书。"},
    {"SSL_CERT_DIR", "校验服务器证书所用的哈希命名根证书目录。"},
    {"HTTPS_PROXY, https_proxy", "HTTPS 请求的代理：http://[user:password@]host:port。"},
    {"HTTP_PROXY, http_proxy", "明文 HTTP 请求的代理。"},
    {"NO_PROXY, no_proxy", "不经代理的主机名，逗号分隔，各含其子域；* 表示全部。回环地址从不经代理。"},
    {"XDG_CONFIG_HOME",
     "用户配置目录（须为绝对路径）；未设置时为 $HOME/.config。配置文件、恢复记录和锁文件都在其下的 kelto "
     "目录。"},
    {"HOME", "未设置 XDG_CONFIG_HOME 时用户配置目录所在。"},
    {"DBUS_SESSION_BUS_ADDRESS", "保存登录状态的 Secret Service 所在的 D-Bus 会话总线。"},
    {"KELTO_KEYRING_DIR, KELTO_KEYRING_PASSWORD",
     "无桌面会话时（SSH、容器、CI），源码仓库的 scripts/with-keyring 为一条命令启动会话总线和 Secret "
     "Service："
     "凭证库保存在该目录，以该口令加密，下次用同样两个变量解锁。"},
    {"KELTO_CREDENTIAL_HELPER", "指定一个凭证助手程序：设置时，登录状态只由该程序保存和读取。"},
    {"PATH", "KELTO_CREDENTIAL_HELPER 的值不含“/”时在其中查找该程序。"},
};

constexpr Entry kFiles[] = {
    {"$XDG_CONFIG_HOME/kelto/config.json",
     "公开 JSON 配置文件（默认 ~/.config/kelto/config.json，可用 --config 另指定）；不含任何密钥。"},
    {"$XDG_CONFIG_HOME/kelto/uploads/", "中断上传的恢复记录，assets resume 和 assets abort 按恢复编号读取。"},
    {"$XDG_CONFIG_HOME/kelto/locks/", "会话锁文件，使同时运行的多个 kelto 依次使用同一登录状态。"},
};

// The environment variables the global options' descriptions name ("覆盖 KELTO_API_URL").
std::string environmentSection(const std::vector<std::string_view>& optionLines) {
  std::string out;
  for (std::string_view line : optionLines) {
    auto [term, description] = termAndDescription(line);
    const std::size_t at = description.find("KELTO_");
    if (at == std::string_view::npos) continue;
    const std::string_view name = description.substr(at, description.find(' ', at) - at);
    out += cat(".TP\n", bold(name), "\n", roff(term), "\n");
  }
  return out.empty() ? out : cat(".SH ENVIRONMENT\n", out);
}

// Help lines of the form "label：text" tagged by their label; any other line a paragraph of its own.
std::string notesSection(const std::vector<std::string_view>& paragraph) {
  constexpr std::string_view kColon = "：";
  std::string out = ".SH NOTES\n";
  for (std::string_view line : paragraph) {
    const std::size_t colon = line.find(kColon);
    if (colon == std::string_view::npos) {
      out += cat(".PP\n", roff(line), "\n");
    } else {
      out += cat(".TP\n", roff(line.substr(0, colon)), "\n", roff(line.substr(colon + kColon.size())), "\n");
    }
  }
  return out;
}

// Where the sign-in is kept on Linux, and the protocol a credential helper speaks.
constexpr std::string_view kCredentialStores =
    ".SH 凭证库\n"
    ".PP\n"
    "登录状态只保存在凭证库中，从不以明文写入文件。Linux 上依次使用：D-Bus 会话总线上的 Secret Service；"
    "没有会话总线或总线上没有 Secret Service 时，内核密钥保留服务（用户的持久密钥环，没有时为用户密钥环）；"
    "都不可用时命令以 CREDENTIAL_STORE_UNAVAILABLE 失败。设置 KELTO_CREDENTIAL_HELPER 时只使用凭证助手。"
    "KELTO_DEBUG=1 显示所用的凭证库，以及它不可用的原因。\n"
    ".SS 凭证助手\n"
    ".PP\n"
    "KELTO_CREDENTIAL_HELPER 指定一个程序，直接运行（不经过 shell；不含“/”的名字在 PATH 中查找），"
    "唯一的参数是操作。kelto 在它的标准输入写入一个 JSON 对象，从它的标准输出读取一个 JSON 对象；"
    "程序须以状态 0 退出。\n"
    ".TP\n"
    "get\n"
    "输入 {\"service\":S,\"name\":N}；回答 {\"value\":V}，条目不存在时回答 {\"notFound\":true}。\n"
    ".TP\n"
    "store\n"
    "输入 {\"service\":S,\"name\":N,\"value\":V}；创建或替换条目，回答 {}。\n"
    ".TP\n"
    "erase\n"
    "输入 {\"service\":S,\"name\":N}；回答 {}，条目不存在时回答 {\"notFound\":true}。\n"
    ".TP\n"
    "erase-all\n"
    "输入 {\"service\":S}；删除该 service 的全部条目，回答 {}。\n"
    ".PP\n"
    "其他回答、非零退出状态、超过 64 KiB 的输出，或 10 秒内未结束，都视为凭证库不可用"
    "（CREDENTIAL_STORE_UNAVAILABLE）；Ctrl+C 会终止助手。助手的标准错误照常显示，"
    "它的标准输出从不出现在 kelto 的输出中。源代码的 contrib/kelto-credential-pass 是基于 pass 的示例。\n";

}  // namespace

std::string bashCompletion() {
  return script(kBashScript, {.open = "", .set = "words=\"", .close = "\"", .indent = "      "});
}

std::string zshCompletion() {
  return script(kZshScript, {.open = "(", .set = "reply=(", .close = ")", .indent = "    "});
}

std::string manPage(std::string_view version) {
  // The help text: a title line "kelto — summary", the usage line, indented lists (commands, then
  // global options) and closing notes.
  const auto parts = paragraphs(usageText());
  std::string out = cat(".TH KELTO 1 \"\" \"kelto ", roff(version), "\"\n", kChineseText);
  std::string commands, options, environment, notes;
  for (const auto& paragraph : parts) {
    const std::string_view first = paragraph.front();
    if (first.starts_with("kelto ")) {
      const std::size_t dash = first.find(" — ");
      out += cat(".SH NAME\nkelto \\- ", roff(first.substr(dash + std::string_view(" — ").size())), "\n");
    } else if (first.find("kelto <") != std::string_view::npos) {
      const std::string_view usageLine =
          first.substr(first.find("kelto ") + std::string_view("kelto ").size());
      out += cat(".SH SYNOPSIS\n", bold("kelto"), " ", roff(usageLine), "\n");
    } else if (first.starts_with("  -")) {
      options += taggedList(paragraph);
      environment = environmentSection(paragraph);
    } else if (first.starts_with("  ")) {
      commands += taggedList(paragraph);
    } else {
      notes += notesSection(paragraph);
    }
  }
  if (environment.empty()) environment = ".SH ENVIRONMENT\n";
  out += cat(".SH DESCRIPTION\n", commands, commandsSection(), ".SH OPTIONS\n", options, ".SH EXIT STATUS\n",
             entries(kExitStatus), environment, entries(kEnvironment), ".SH FILES\n", entries(kFiles), notes,
             kCredentialStores);
  return out;
}

}  // namespace kelto::command
