/*
 * Writes a saved request as source code for several languages. `generate` first refuses requests
 * whose protocol has no snippets, then picks the writer by language name. Except for curl, which
 * takes the request itself, each writer works on the result of `plain`, where disabled headers are
 * gone, auth is settled and one kind of body is chosen. The writers therefore decide only on
 * syntax, and quote values with `q` or `php`, or flatten them with `one_line` for the unquoted
 * request file format.
 */
#include "interchange/snippets.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "engine/protocols.hpp"
#include "interchange/curl.hpp"
#include "model/request.hpp"

namespace kestov::snippets {
namespace {

// Drops each header of that name, whatever its case, and appends the new one at the end, so a
// computed value replaces what the user typed. The erase must come before the move, as it still
// compares against `name`.
void set_header(Plain& out, std::string name, std::string value) {
  std::erase_if(out.headers, [&](const auto& pair) {
    return text::equals_ignore_ascii_case(pair.first, name);
  });
  out.headers.emplace_back(std::move(name), std::move(value));
}

// The request file format has no quoting: a line break would start a new header or the body.
std::string one_line(std::string_view text) {
  // Each break character becomes one space, so a CR LF pair leaves two.
  std::string out(text);
  std::replace(out.begin(), out.end(), '\n', ' ');
  std::replace(out.begin(), out.end(), '\r', ' ');
  return out;
}

// The separator goes between pieces only; callers add their own closing break.
std::string joined(const std::vector<std::string>& pieces, std::string_view separator) {
  return fmt::format("{}", fmt::join(pieces, separator));
}

}  // namespace

// Writes a JSON string literal with its quotes. Python, JavaScript and Go all read the JSON
// escapes the same way, so one function serves the three. Non-ASCII text stays readable, and
// invalid UTF-8 turns into U+FFFD instead of making `dump` throw.
std::string q(std::string_view text) {
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// PHP expands neither `$name` nor `\n` within single quotes, so only the backslash and the quote
// itself need escaping: `it's` becomes `'it\'s'`. Line breaks stay as they are.
std::string php(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

// The order of steps matters: the user's headers come first, so that auth and body can replace or
// remove them afterwards.
Plain plain(const model::Request& request) {
  Plain out;
  out.url = request.address();
  for (const model::Header& header : request.headers) {
    if (!header.enabled || text::trim(header.key).empty()) continue;
    out.headers.emplace_back(std::string(text::trim(header.key)), header.value);
  }
  if (request.auth) {
    std::visit(
        [&](const auto& auth) {
          using T = std::decay_t<decltype(auth)>;
          // Basic credentials stay apart from the headers because each writer has its own way to
          // express them. An auth type without a branch here changes nothing.
          if constexpr (std::is_same_v<T, model::auth::Bearer>) {
            set_header(out, "Authorization", "Bearer " + auth.token);
          } else if constexpr (std::is_same_v<T, model::auth::Basic>) {
            out.basic = std::pair{auth.username, auth.password};
          } else if constexpr (std::is_same_v<T, model::auth::ApiKey>) {
            if (auth.in_query) {
              const char* joint = out.url.find('?') == std::string::npos ? "?" : "&";
              out.url = fmt::format("{}{}{}={}", out.url, joint, auth.key, auth.value);
            } else {
              set_header(out, auth.key, auth.value);
            }
          } else if constexpr (std::is_same_v<T, model::auth::OAuth2> ||
                               std::is_same_v<T, model::auth::OAuth2Code>) {
            // No token is fetched for a snippet; the reader puts one in place of this marker.
            set_header(out, "Authorization", "Bearer <access token>");
          }
        },
        *request.auth);
  }
  // A request may have several kinds of body set; the first match counts, in the order GraphQL,
  // form, file, text.
  if (request.graphql) {
    set_header(out, "Content-Type", "application/json");
    out.body = TextBody{curl::graphql_body(request.graphql->query, request.graphql->variables)};
  } else if (!request.form.empty()) {
    // A multipart content type must name the boundary used in the body, which is only settled by
    // the writer or by the library the snippet calls. A type typed by the user would lack it.
    std::erase_if(out.headers, [](const auto& pair) {
      return text::equals_ignore_ascii_case(pair.first, "content-type");
    });
    FormBody form;
    for (const model::FormPart& part : request.form) {
      // Disabled and nameless parts are left out. If none remain, the body is still an empty form
      // and does not fall back to the file or the text.
      if (part.enabled && !part.key.empty()) form.parts.push_back({part.key, part.value, part.file});
    }
    out.body = std::move(form);
  } else if (request.body_file) {
    out.body = FileBody{*request.body_file};
  } else if (request.body) {
    out.body = TextBody{*request.body};
  }
  out.method = text::ascii_upper(request.method);
  return out;
}

// The first blank line ends the headers, so all of them, basic auth included, have to be written
// before the body. Names, header values and paths go through `one_line`; body text and the values
// of text parts keep their line breaks.
std::string http(const Plain& p) {
  std::string out = fmt::format("{} {}\n", one_line(p.method), one_line(p.url));
  for (const auto& [name, value] : p.headers) {
    out += fmt::format("{}: {}\n", one_line(name), one_line(value));
  }
  if (p.basic) {
    // User name and password are written in plain form, separated by a space, not as base64.
    out += fmt::format("Authorization: Basic {} {}\n", one_line(p.basic->first),
                       one_line(p.basic->second));
  }
  if (const auto* text = std::get_if<TextBody>(&p.body)) {
    out += fmt::format("\n{}\n", text->text);
  } else if (const auto* file = std::get_if<FileBody>(&p.body)) {
    out += fmt::format("\n< {}\n", one_line(file->path));
  } else if (const auto* form = std::get_if<FormBody>(&p.body)) {
    // This closes the header block, and its boundary name has to match the separator lines below.
    // A file part refers to its content by a `< path` line.
    out += "Content-Type: multipart/form-data; boundary=boundary\n\n";
    for (const FormField& part : form->parts) {
      out += "--boundary\n";
      if (part.file) {
        out += fmt::format("Content-Disposition: form-data; name=\"{}\"; filename=\"{}\"\n\n< {}\n",
                           one_line(part.key), one_line(part.value), one_line(part.value));
      } else {
        out += fmt::format("Content-Disposition: form-data; name=\"{}\"\n\n{}\n",
                           one_line(part.key), part.value);
      }
    }
    out += "--boundary--\n";
  }
  return out;
}

// Collects the arguments of one `requests.request` call, method and URL first by position and the
// rest by keyword, so that absent parts simply add no argument.
std::string python(const Plain& p) {
  std::vector<std::string> arguments = {q(p.method), q(p.url)};
  if (!p.headers.empty()) {
    std::vector<std::string> lines;
    for (const auto& [name, value] : p.headers) {
      lines.push_back(fmt::format("        {}: {},", q(name), q(value)));
    }
    arguments.push_back(fmt::format("headers={{\n{}\n    }}", joined(lines, "\n")));
  }
  if (p.basic) arguments.push_back(fmt::format("auth=({}, {})", q(p.basic->first), q(p.basic->second)));
  if (const auto* text = std::get_if<TextBody>(&p.body)) {
    // `encode()` makes UTF-8 bytes, so the encoding of non-ASCII text is not left to the HTTP
    // library.
    arguments.push_back(fmt::format("data={}.encode()", q(text->text)));
  } else if (const auto* file = std::get_if<FileBody>(&p.body)) {
    arguments.push_back(fmt::format("data=open({}, \"rb\")", q(file->path)));
  } else if (const auto* form = std::get_if<FormBody>(&p.body)) {
    std::vector<std::string> lines;
    for (const FormField& part : form->parts) {
      // The `None` in the tuple means no file name, which lets a text field travel in `files`. A
      // form without any file is thus still sent as multipart, and a list of pairs keeps order and
      // repeated keys.
      const std::string value = part.file ? fmt::format("open({}, \"rb\")", q(part.value))
                                          : fmt::format("(None, {})", q(part.value));
      lines.push_back(fmt::format("        ({}, {}),", q(part.key), value));
    }
    arguments.push_back(fmt::format("files=[\n{}\n    ]", joined(lines, "\n")));
  }
  return fmt::format(
      "import requests\n\nresponse = requests.request(\n    {},\n)\n"
      "print(response.status_code, response.text)\n",
      joined(arguments, ",\n    "));
}

// The snippet uses top-level `await` and `import`, so it has to run as an ES module. Preparatory
// lines go to `out` first, while `body_value` holds the expression that is later passed as the
// body.
std::string javascript(const Plain& p) {
  std::string out;
  std::string body_value;
  if (const auto* form = std::get_if<FormBody>(&p.body)) {
    // The import is needed only when at least one part is a file.
    if (std::any_of(form->parts.begin(), form->parts.end(), [](const auto& f) { return f.file; })) {
      out += "import { openAsBlob } from \"node:fs\";\n\n";
    }
    out += "const form = new FormData();\n";
    for (const FormField& part : form->parts) {
      out += fmt::format("form.append({}, {});\n", q(part.key),
                         part.file ? fmt::format("await openAsBlob({})", q(part.value)) : q(part.value));
    }
    out += "\n";
    body_value = "form";
  } else if (const auto* file = std::get_if<FileBody>(&p.body)) {
    out += "import { readFile } from \"node:fs/promises\";\n\n";
    body_value = fmt::format("await readFile({})", q(file->path));
  } else if (const auto* text = std::get_if<TextBody>(&p.body)) {
    body_value = q(text->text);
  }
  out += fmt::format("const response = await fetch({}, {{\n  method: {},\n", q(p.url), q(p.method));
  std::vector<std::string> lines;
  for (const auto& [name, value] : p.headers) lines.push_back(fmt::format("    {}: {},", q(name), q(value)));
  if (p.basic) {
    lines.push_back(fmt::format("    \"Authorization\": \"Basic \" + btoa({}),",
                                q(fmt::format("{}:{}", p.basic->first, p.basic->second))));
  }
  if (!lines.empty()) out += fmt::format("  headers: {{\n{}\n  }},\n", joined(lines, "\n"));
  // An empty `body_value` means no body. An empty text body is not lost here, since `q` turns it
  // into a pair of quotes.
  if (!body_value.empty()) out += fmt::format("  body: {},\n", body_value);
  out += "});\nconsole.log(response.status, await response.text());\n";
  return out;
}

// Builds the entries of one `curl_setopt_array` call. The method is always given as
// CURLOPT_CUSTOMREQUEST, because CURLOPT_POSTFIELDS alone would make the request a POST.
std::string php_code(const Plain& p) {
  std::vector<std::string> options = {fmt::format("CURLOPT_URL => {}", php(p.url)),
                                      "CURLOPT_RETURNTRANSFER => true",
                                      fmt::format("CURLOPT_CUSTOMREQUEST => {}", php(p.method))};
  if (!p.headers.empty()) {
    std::vector<std::string> lines;
    for (const auto& [name, value] : p.headers) {
      lines.push_back(fmt::format("        {},", php(fmt::format("{}: {}", name, value))));
    }
    options.push_back(fmt::format("CURLOPT_HTTPHEADER => [\n{}\n    ]", joined(lines, "\n")));
  }
  if (p.basic) {
    options.push_back(fmt::format("CURLOPT_USERPWD => {}",
                                  php(fmt::format("{}:{}", p.basic->first, p.basic->second))));
  }
  if (const auto* text = std::get_if<TextBody>(&p.body)) {
    options.push_back(fmt::format("CURLOPT_POSTFIELDS => {}", php(text->text)));
  } else if (const auto* file = std::get_if<FileBody>(&p.body)) {
    options.push_back(fmt::format("CURLOPT_POSTFIELDS => file_get_contents({})", php(file->path)));
  } else if (const auto* form = std::get_if<FormBody>(&p.body)) {
    // Given an array instead of a string, curl sends multipart/form-data and sets the boundary
    // itself.
    std::vector<std::string> lines;
    for (const FormField& part : form->parts) {
      lines.push_back(fmt::format("        {} => {},", php(part.key),
                                  part.file ? fmt::format("new CURLFile({})", php(part.value))
                                            : php(part.value)));
    }
    options.push_back(fmt::format("CURLOPT_POSTFIELDS => [\n{}\n    ]", joined(lines, "\n")));
  }
  return fmt::format(
      "<?php\n$curl = curl_init();\ncurl_setopt_array($curl, [\n    {},\n]);\n"
      "$response = curl_exec($curl);\n"
      "echo curl_getinfo($curl, CURLINFO_HTTP_CODE), \" \", $response;\n",
      joined(options, ",\n    "));
}

// Go refuses to compile unused imports, so each branch adds just the packages its code calls; the
// three initial ones are used by every snippet. The set also removes duplicates and keeps the list
// sorted.
std::string go(const Plain& p) {
  std::set<std::string> imports = {"fmt", "io", "net/http"};
  std::string code;
  std::string expression = "body";
  if (std::holds_alternative<NoBody>(p.body)) {
    expression = "nil";
  } else if (const auto* text = std::get_if<TextBody>(&p.body)) {
    imports.insert("strings");
    code = fmt::format("\tbody := strings.NewReader({})\n", q(text->text));
  } else if (const auto* file = std::get_if<FileBody>(&p.body)) {
    imports.insert("os");
    code = fmt::format(
        "\tbody, err := os.Open({})\n\tif err != nil {{\n\t\tpanic(err)\n\t}}\n\tdefer body.Close()\n",
        q(file->path));
  } else if (const auto* form = std::get_if<FormBody>(&p.body)) {
    imports.insert({"bytes", "mime/multipart"});
    code = "\tbody := &bytes.Buffer{}\n\tform := multipart.NewWriter(body)\n";
    // Numbers the variables so that each `:=` declares new names. Text parts count too: a file
    // after one text part becomes `file1` and `part1`.
    std::size_t number = 0;
    for (const FormField& part : form->parts) {
      if (part.file) {
        imports.insert("os");
        code += fmt::format(
            "\tfile{0}, err := os.Open({1})\n\tif err != nil {{\n\t\tpanic(err)\n\t}}\n"
            "\tdefer file{0}.Close()\n\tpart{0}, err := form.CreateFormFile({2}, {1})\n"
            "\tif err != nil {{\n\t\tpanic(err)\n\t}}\n\tio.Copy(part{0}, file{0})\n",
            number, q(part.value), q(part.key));
      } else {
        code += fmt::format("\tform.WriteField({}, {})\n", q(part.key), q(part.value));
      }
      ++number;
    }
    // Closing the writer adds the final boundary, so it has to come before the request is built
    // from the buffer.
    code += "\tform.Close()\n";
  }
  std::string block;
  for (const std::string& name : imports) block += fmt::format("\t\"{}\"\n", name);
  std::string out = fmt::format(
      "package main\n\nimport (\n{})\n\nfunc main() {{\n{}\treq, err := http.NewRequest({}, {}, {})\n"
      "\tif err != nil {{\n\t\tpanic(err)\n\t}}\n",
      block, code, q(p.method), q(p.url), expression);
  for (const auto& [name, value] : p.headers) {
    out += fmt::format("\treq.Header.Set({}, {})\n", q(name), q(value));
  }
  if (std::holds_alternative<FormBody>(p.body)) {
    // The writer picks its boundary when the snippet runs, so only the writer can supply this
    // header value.
    out += "\treq.Header.Set(\"Content-Type\", form.FormDataContentType())\n";
  }
  if (p.basic) out += fmt::format("\treq.SetBasicAuth({}, {})\n", q(p.basic->first), q(p.basic->second));
  // A plain literal, not a format string, hence the single braces.
  out +=
      "\tres, err := http.DefaultClient.Do(req)\n\tif err != nil {\n\t\tpanic(err)\n\t}\n"
      "\tdefer res.Body.Close()\n\ttext, _ := io.ReadAll(res.Body)\n"
      "\tfmt.Println(res.Status, string(text))\n}\n";
  return out;
}

// The protocol check comes first, so a request that cannot have a snippet gets that error even
// when the language is unknown too. Language names are matched exactly, in lower case.
Result<std::string> generate(const model::Request& request, std::string_view language) {
  if (!protocols::allows(request, &protocols::Protocol::has_snippets)) {
    return fail(Error::message(
        fmt::format("code is only written for HTTP requests, not {}", request.method)));
  }
  if (language == "curl") return curl::export_command(request);
  if (language == "http") return http(plain(request));
  if (language == "python") return python(plain(request));
  if (language == "javascript") return javascript(plain(request));
  if (language == "php") return php_code(plain(request));
  if (language == "go") return go(plain(request));
  return fail(Error::message(fmt::format("unknown language {}", language)));
}

}  // namespace kestov::snippets
