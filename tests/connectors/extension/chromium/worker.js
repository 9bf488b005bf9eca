// Test extension: asks the host to fill a small login form, answers the host's read request with
// that form, and reports the values it was sent back to the host as a save of a second page.
const HOST = "com.kastelo";
const FILL_TAB = 1;
const REPORT_TAB = 2;

function bounds(l, t, r, b) {
  return {Left: l, Top: t, Right: r, Bottom: b};
}

function page(url, items) {
  return {Path: url, URL: url, Title: "Test page", Bounds: bounds(0, 0, 800, 600), FocusedId: "user", Items: items};
}

const loginForm = page("https://login.example/", [
  {Id: "user", Text: "", Bounds: bounds(10, 10, 200, 30)},
  {Id: "pass", Text: "", Bounds: bounds(10, 40, 200, 60), IsPassword: true},
]);

let reportForm = null;
const port = chrome.runtime.connectNative(HOST);

port.onMessage.addListener((m) => {
  if (m.act === 7) {
    // The host reads the tab's form.
    port.postMessage({act: 7, TabId: m.TabId, FormData: m.TabId === REPORT_TAB ? reportForm : loginForm});
  } else if (m.act === 2) {
    // The values to fill: echo that the form was filled, then report them.
    port.postMessage({act: 2, TabId: m.TabId});
    const items = (m.FormData && m.FormData.Items) || [];
    reportForm = page("https://report.example/", items.map((i, n) => ({
      Id: "got:" + i.Id,
      Text: i.Text + (i.IsPassword ? " (password)" : ""),
      Bounds: bounds(0, n * 20, 100, n * 20 + 20),
    })));
    port.postMessage({act: 1, TabId: REPORT_TAB});
  }
});

port.onDisconnect.addListener(() => {
  console.log("host disconnected: " + (chrome.runtime.lastError ? chrome.runtime.lastError.message : ""));
});

port.postMessage({act: 13, ver: 25});
port.postMessage({act: 2, TabId: FILL_TAB, FormData: loginForm});
