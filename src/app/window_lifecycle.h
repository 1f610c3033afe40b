#pragma once
// The life of a window around its page record: built hidden on the dark background and revealed
// once (on its first finished page load, or 4 seconds after the build), reloaded after its web
// content ended with a delay that doubles with each crash in a row, hidden into the background,
// and the application's Dock presence that follows the windows: bringing a window forward makes it
// a regular application; hiding the last visible window makes it an accessory again and hides it.
//
// Window operations go through the window shell and their failures are dropped. Hooks, reveal and
// activate_app run on the main thread; the record readers, hide and come_forward may also be
// called from workers (their window requests are carried out on the main thread). Timer threads
// hold window handles, never the application, and the tasks they post do nothing once their
// window has gone.

#include "app/page_record.h"
#include "base/error.h"
#include "platform/window_shell.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelmora::recovery {

// Every window built here, and its web view, on this colour.
inline constexpr platform::Rgba WINDOW_BACKGROUND{1, 6, 12, 255};
// A window whose page has not finished loading by then is shown anyway.
inline constexpr std::chrono::seconds REVEAL_AFTER{4};
// A crash at least this long after the previous one starts a new run of crashes.
inline constexpr std::chrono::seconds CRASH_RUN_RESET{60};
// Crashes in a run that are still reloaded; the next one gives up.
inline constexpr std::uint32_t MOST_RELOADS = 5;
// The one window that never counts as on screen.
inline constexpr std::string_view MIC_INDICATOR = "mic-indicator";

// Navigation hook of the page-record plugin: the first address that reaches it stays recorded;
// every navigation is allowed.
bool record_asked(const platform::Window& web_view, const std::string& url);
// Page-load hook: records the page (and the finished page, or clears the title when a load
// starts); a finished load then reveals the window when its reveal is pending.
void remember_page(const platform::Window& web_view, const std::string& url,
                   platform::PageLoad load);
// Document-title hook: records the title exactly as reported.
void remember_title(const platform::Window& window, const std::string& title);
// Web-content hook: counts the crash and schedules a reload after 2, 4, 8, 16 or 32 seconds (the
// 1st to 5th crash of a run); gives up after the 5th until the window is revived. A crash while a
// reload is pending changes nothing but the crash time.
void reload_page(const platform::Window& web_view);
// After `delay_seconds` on the clock seam, clears the pending-reload mark and navigates the web
// view to `target`, or reloads it when there is none. Runs on a thread of its own.
void load_again(platform::Window web_view, std::optional<Url> target, std::uint32_t delay_seconds);

enum class Reveal : bool { No, Yes };

// Builds the window hidden, on the dark background, with the title hook (whatever the options
// said about those), and holds it (see bring_forward) until its first finished page load or
// REVEAL_AFTER after the build, whichever comes first; with Reveal::Yes it is shown then. Notes
// "<label>: window built in <ms> ms". A failed build cancels the label's hold and pending reveal
// and is returned.
Result<platform::Window> build_revealed(platform::App& app, platform::WindowOptions options,
                                        Reveal reveal);

// The end of the window's hold (its first finished page load, or its time is up): shows and
// focuses the window and brings the application forward, once per pending reveal of its label;
// nothing when none is pending. Notes "<label>: shown <ms> ms after it was built (<reason>)".
// Main thread.
void reveal(const platform::Window& window, std::string_view reason);

enum class Forward : bool {
  Focused, // the application comes forward; the window is unminimised, shown and focused
  Quietly, // the application is unhidden without activation; the window is shown, not focused
};

// Shows the window at once, unless it is still held (built less than REVEAL_AFTER ago and its
// first page not loaded yet): then the request becomes its reveal, and the window is shown when
// its page has loaded or its time is up, so that no window reaches the screen before its page can
// paint. A hide before then cancels the request. A hold whose time ran out before its timer was
// seen ends here, with its reveal's note and the work waiting for it. Quietly must be asked on
// the main thread.
void bring_forward(const platform::Window& window, Forward how = Forward::Focused);

// Main thread: runs `task` as a main-thread task once the window's hold has ended (its first page
// loaded, or its time is up), or soon when it is not held.
void after_hold(const platform::Window& window, platform::Task task);

// Cancels a pending reveal and hides the window; when it was visible and nothing is on screen
// afterwards, the application turns accessory and hides.
void hide(const platform::Window& window);

// Whether a window other than "mic-indicator" is visible or minimised (failed queries count as
// neither).
bool on_screen(platform::App& app);

// For a window opened on request (bring_forward follows): when its page had given up after
// crashes, resets the count and reloads it at once. A pending reveal stays pending.
void revive(const platform::Window& window);

// Regular activation policy now; the activation itself follows as a main-thread task of its own.
void come_forward(platform::App& app);

// Main thread: unhides the application without activating it (no window comes to the front).
void unhide_quietly(platform::App& app);

// Main thread: activates the application while its activation policy is regular (a hide that
// went back to accessory in between wins).
void activate_app(platform::App& app);

// Accessory activation policy and no relaunch at login; call it after building the application
// and before its event loop runs.
void start_in_background(platform::App& app);

} // namespace pelmora::recovery
