/*
 * Serves one HTML page whose text is fully built before any request arrives. NewLandingPage fills
 * a fixed template with the given strings, falls back to the built-in stylesheet when none is
 * given, and moves the finished text into a LandingPageHandler. From then on the handler only
 * compares the path and copies the stored text into the response. Nothing in the handler changes
 * after construction, so a new name, link or version needs a new handler.
 */
#include "server/landpage.h"

#include <string_view>

namespace server {
namespace {

// The raw string ends at the first closing parenthesis followed by css and a quote, so quotes and
// parentheses inside the rules need no escaping. The text is placed inside a style element and
// must not contain that element's closing tag. The narrow-screen block stays last: its selectors
// weigh the same as those above, and the later rule wins. Sizes in em multiply through nesting:
// with the 18px body, h1 is 81px wide-screen and 63px narrow, and a link in a narrow li is 18 *
// 1.4 * 1.5 = 37.8px.
constexpr std::string_view kStylesheet = R"css(
        * {
            box-sizing: border-box;
        }

        html, body {
            height: 100%;
            margin: 0;
            padding: 0;
        }

        body {
            font-family: Arial, sans-serif;
            font-size: 18px;
            line-height: 1.8;
            color: #ffffff;
            min-height: 100vh;
            display: flex;
            flex-direction: column;
            align-items: center;
            justify-content: center;
            text-align: center;
            padding: 40px 20px;
            background: linear-gradient(45deg, #6e7dff, #00b5e2);
            background-size: 200% 200%;
            animation: gradientSwap 8s ease-in-out infinite;
        }

        @keyframes gradientSwap {
            0% {
                background-position: 0% 50%;
            }
            50% {
                background-position: 100% 50%;
            }
            100% {
                background-position: 0% 50%;
            }
        }

        h1 {
            font-size: 4.5em;
            font-weight: bold;
            margin: 0 0 30px;
            letter-spacing: 1px;
            line-height: 1.2;
            overflow-wrap: anywhere;
            text-shadow: 2px 4px 12px rgba(0, 0, 0, 0.3);
            animation: bob 3s ease-in-out infinite;
        }

        @keyframes bob {
            0%, 100% {
                transform: translateY(0);
            }
            50% {
                transform: translateY(-10px);
            }
        }

        h2 {
            font-size: 2em;
            font-weight: bold;
            margin: 20px 0 15px;
            color: #ffffff;
            text-shadow: 1px 2px 6px rgba(0, 0, 0, 0.25);
        }

        ul {
            list-style: none;
            margin: 0;
            padding: 0;
            width: 100%;
            display: flex;
            flex-direction: column;
            align-items: center;
        }

        li {
            width: 80%;
            max-width: 600px;
            margin: 15px 0;
            padding: 25px;
            border-radius: 20px;
            background: rgba(255, 255, 255, 0.15);
            -webkit-backdrop-filter: blur(10px);
            backdrop-filter: blur(10px);
            box-shadow: 0 8px 24px rgba(0, 0, 0, 0.15);
            transition: transform 0.3s ease, box-shadow 0.3s ease;
            animation: drift 5s ease-in-out infinite;
        }

        li:hover {
            transform: translateY(-5px);
            box-shadow: 0 16px 40px rgba(0, 0, 0, 0.3);
        }

        @keyframes drift {
            0%, 100% {
                transform: translateY(0);
            }
            50% {
                transform: translateY(-10px);
            }
        }

        a {
            display: inline-block;
            color: #ffffff;
            font-size: 1.5em;
            font-weight: bold;
            text-decoration: none;
            padding: 10px 30px;
            border-radius: 12px;
            background: rgba(255, 255, 255, 0.2);
            transition: transform 0.3s ease, background 0.3s ease;
            animation: pulse 3s ease-in-out infinite;
        }

        a:hover {
            transform: scale(1.1);
            background: rgba(255, 255, 255, 0.35);
            animation-play-state: paused;
        }

        @keyframes pulse {
            0%, 100% {
                transform: scale(1);
            }
            50% {
                transform: scale(1.05);
            }
        }

        a:focus-visible {
            outline: 3px solid rgba(255, 255, 255, 0.8);
            outline-offset: 4px;
        }

        a:active {
            transform: scale(1.02);
        }

        ::selection {
            color: #6e7dff;
            background: rgba(255, 255, 255, 0.9);
        }

        .version {
            font-size: 1.3em;
            color: #f0f0f0;
            margin-top: 50px;
            opacity: 0.9;
        }

        button {
            font-family: inherit;
            font-size: 1em;
            font-weight: bold;
            color: #6e7dff;
            background: #ffffff;
            border: none;
            border-radius: 25px;
            padding: 12px 28px;
            margin: 10px;
            cursor: pointer;
            box-shadow: 0 4px 14px rgba(0, 0, 0, 0.2);
            transition: transform 0.2s ease, box-shadow 0.2s ease, background 0.2s ease;
        }

        button:hover {
            transform: translateY(-2px);
            background: #f0f0f0;
            box-shadow: 0 8px 20px rgba(0, 0, 0, 0.25);
        }

        button:active {
            transform: translateY(0);
            box-shadow: 0 2px 8px rgba(0, 0, 0, 0.2);
        }

        button:disabled {
            cursor: not-allowed;
            opacity: 0.6;
            transform: none;
            box-shadow: none;
        }

        button:focus-visible {
            outline: 3px solid rgba(255, 255, 255, 0.8);
            outline-offset: 3px;
        }

        button.secondary {
            color: #ffffff;
            background: rgba(255, 255, 255, 0.2);
            border: 1px solid rgba(255, 255, 255, 0.5);
        }

        button.secondary:hover {
            background: rgba(255, 255, 255, 0.3);
        }

        @media (max-width: 768px) {
            body {
                padding: 30px 10px;
            }

            h1 {
                font-size: 3.5em;
            }

            h2 {
                font-size: 1.6em;
            }

            li {
                width: 90%;
                font-size: 1.4em;
                padding: 20px;
            }

            a {
                padding: 8px 20px;
            }

            .version {
                margin-top: 40px;
            }

            button {
                padding: 10px 22px;
            }
        }
    )css";

}  // namespace

// Hands out one shared string, so callers that want to alter the stylesheet must copy it first, as
// NewLandingPage does.
const std::string& DefaultLandingPageCSS() {
  // Built on the first call; the language makes this initialization run once even when threads
  // race for it, and the reference stays valid until static objects are destroyed at exit.
  static const std::string css(kStylesheet);
  return css;
}

// The method is not looked at, so a POST to the root gets the same page as a GET.
void LandingPageHandler::ServeHTTP(ResponseWriter& w, const HttpRequest& r) const {
  // ServeMux::match treats the pattern "/" as a prefix of every rooted path, so a handler
  // registered there also gets unrelated paths such as "/nope". Without this test they would show
  // the landing page with status 200. The query is kept apart from path, so "/?x=1" still passes.
  if (r.path != "/") {
    NotFound(w, r);
    return;
  }
  w.SetHeader("Content-Type", "text/html; charset=UTF-8");
  // landingPage is const here, so its bytes are copied into the response and the handler can serve
  // again. Write also sets status 200 when no status was chosen before.
  w.Write(landingPage);
}

// The arguments are taken by value so that they can be moved into the configuration. No path here
// returns an error, and empty strings or an empty link list still give a complete page.
base::Result<LandingPageHandler> NewLandingPage(std::string css, std::string name,
                                                std::vector<LandingPageLinks> links,
                                                std::string version) {
  // The initializers are matched by position: CSS, Name, Links, Version. Three of the four are
  // plain strings, so reordering the fields of the struct would still compile while putting values
  // in the wrong places.
  LandingPageConfig c{std::move(css), std::move(name), std::move(links), std::move(version)};
  // An empty stylesheet cannot be asked for with an empty string; a caller that wants an unstyled
  // page has to pass something like a single space.
  if (c.CSS.empty()) c.CSS = DefaultLandingPageCSS();

  // The template "landingPage", with plain substitution.
  std::string page;
  // The stylesheet is usually the bulk of the page, and 1024 more bytes are set aside for markup
  // and values. This is no limit: longer names or link lists just make the string grow again.
  page.reserve(c.CSS.size() + 1024);
  // The page starts with a newline, which HTML parsers skip before the doctype. The doctype itself
  // keeps browsers out of quirks mode, where the layout rules would behave differently.
  page += "\n<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n";
  // Browsers search only the first 1024 bytes for this declaration, so it has to stay ahead of the
  // long stylesheet.
  page += "    <meta charset=\"UTF-8\">\n";
  // Without this, phones lay the page out at a wide virtual width and the stylesheet's 768px rule
  // would not apply to them.
  page += "    <meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n";
  // Browsers fetch this path as a request of its own; if it reaches this handler it is answered
  // with 404, as it differs from "/".
  page += "    <link rel=\"icon\" type=\"image/x-icon\" href=\"/favicon.ico\">\n";
  page += "    <title>" + c.Name + "</title>\n";
  page += "    <style>" + c.CSS + "</style>\n";
  page += "</head>\n<body>\n";
  page += "    <h1>" + c.Name + "</h1>\n";
  page += "    <ul>\n";
  // Links appear in the order given. An empty list leaves an empty ul element, which is still
  // valid HTML.
  for (const auto& l : c.Links) {
    page += "        <li><a href=\"" + l.Address + "\">" + l.Text + "</a></li>\n";
  }
  page += "    </ul>\n";
  page += "    <p class=\"version\">Version: " + c.Version + "</p>\n";
  page += "</body>\n</html>\n";
  // The handler takes over the buffer, so the page is not copied once more.
  return LandingPageHandler(std::move(page));
}

}  // namespace server
