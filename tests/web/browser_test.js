// The station page in headless chromium, driven by playwright-core, against
// nimbulog-web on seeded archives:
//   - the current values shown are the seeded ones, in the configured units;
//   - every chart has drawn every series (its colour is on the canvas), and
//     says its figures as text;
//   - the range switch fetches and draws 7 days, 30 days and a year;
//   - the page takes its next minute without a reload;
//   - it fits a phone's width;
//   - the stale banner shows for an old archive and not for a fresh one,
//     and says when the last reading was taken;
//   - on an archive whose last 24 hours are rows a quarter of an hour apart
//     (the station's ring) every 24-hour chart draws a line, in a browser
//     whose zone is not the host's, and its times are the host's;
//   - nothing it loads is refused (no console errors: no CSP violation, no
//     missing file).
// A screenshot goes to OUT_DIR/web.png, and to docs/web.png when
// NIMBULOG_UPDATE_GOLDEN is set.
//
// node browser_test.js NIMBULOG_WEB WEB_SEED_ARCHIVE OUT_DIR
// Exit status 0 passed, 1 failed, 77 skipped (no chromium or playwright-core).
"use strict";

const { spawn, execFileSync } = require("child_process");
const fs = require("fs");
const os = require("os");
const path = require("path");

const [webProgram, seeder, outDir] = process.argv.slice(2);
const SKIP = 77;
const SOURCE = path.resolve(__dirname, "..", "..");
const MINUTE = 60, HOUR = 3600, DAY = 86400;
const WAIT_MS = 15000;  // a bound on every wait, not a speed requirement

function skip(reason) {
  console.log("SKIPPED: " + reason);
  process.exit(SKIP);
}

function loadPlaywright() {
  try {
    return require(path.join(SOURCE, "web", "node_modules", "playwright-core"));
  } catch (e) {
    skip("playwright-core is not installed in web/node_modules (scripts/setup runs npm ci there)");
  }
}

// Chromium from NIMBULOG_CHROMIUM, or the first chromium on PATH.
function findChromium() {
  if (process.env.NIMBULOG_CHROMIUM) return process.env.NIMBULOG_CHROMIUM;
  for (const dir of (process.env.PATH || "").split(path.delimiter)) {
    for (const name of ["chromium", "chromium-browser"]) {
      const candidate = path.join(dir, name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch (e) { /* not here */ }
    }
  }
  skip("chromium is not on PATH (scripts/setup installs Debian's chromium)");
}

function check(condition, what) {
  if (!condition) throw new Error("FAILED: " + what);
  console.log("ok: " + what);
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), "nimbulog-web-browser-"));
const servers = [];

function seed(archive, newest, days, outTemp, interval) {
  const args = [archive, String(newest), String(days)];
  if (outTemp !== undefined) args.push(String(outTemp));
  if (interval !== undefined) args.push(String(interval));
  execFileSync(seeder, args, { stdio: "inherit" });
}

// Starts nimbulog-web on a free loopback port; resolves with its address
// once it says it is serving.
function startServer(name, archive) {
  const config = path.join(work, name + ".conf");
  fs.writeFileSync(config, [
    "ARCHIVE_DATABASE " + archive, "WEB_ADDRESS 127.0.0.1", "WEB_PORT 0",
    "TEMPERATURE F", "WIND_SPEED km/h", ""].join("\n"));
  const child = spawn(webProgram, ["-c", config], {
    env: { ...process.env, TZ: "UTC" }, stdio: ["ignore", "inherit", "pipe"] });
  servers.push(child);
  return new Promise((resolve, reject) => {
    let said = "";
    const timer = setTimeout(() => reject(new Error("nimbulog-web did not start: " + said)),
                             WAIT_MS);
    child.stderr.on("data", (chunk) => {
      said += chunk;
      process.stderr.write(chunk);
      const serving = /serving (http:\/\/\S+)/.exec(said);
      if (serving) {
        clearTimeout(timer);
        resolve(serving[1]);
      }
    });
    child.on("exit", (status) => reject(new Error("nimbulog-web ended (" + status + "): " + said)));
  });
}

async function stopServers() {
  for (const child of servers) {
    if (child.exitCode !== null || child.signalCode !== null) continue;
    const ended = new Promise((resolve) => child.on("exit", resolve));
    process.kill(child.pid, "SIGTERM");
    await ended;
  }
}

async function openPage(browser, url, errors, viewport, timezoneId = "UTC") {
  const context = await browser.newContext({ viewport, timezoneId });
  const page = await context.newPage();
  // A day without rows is answered with 404, which the browser reports.
  page.on("console", (m) => {
    const where = m.location().url || "";
    if (m.type() === "error" && !where.includes("/api/day")) errors.push(m.text() + " " + where);
  });
  page.on("pageerror", (e) => errors.push(String(e)));
  page.on("requestfailed", (r) => errors.push("request failed: " + r.url()));
  await page.goto(url, { waitUntil: "load" });
  return page;
}

const CHART_IDS = ["temperature", "humidity", "pressure", "wind", "rain"];

// Waits until every chart has drawn its series for `range`; returns the
// latest drawing time in ms since the navigation started.
async function waitForCharts(page, range) {
  await page.waitForFunction(([ids, r]) => ids.every((id) => {
    const el = document.getElementById("chart-" + id);
    return el.dataset.drawn && el.dataset.range === r;
  }), [CHART_IDS, range], { timeout: WAIT_MS });
  return page.evaluate((ids) => Math.max(...ids.map((id) =>
    Number(document.getElementById("chart-" + id).dataset.drawn))), CHART_IDS);
}

// Pixels of each series' colour on each chart's canvas.
async function seriesPixels(page) {
  return page.evaluate(() => {
    const out = {};
    for (const [id, u] of Object.entries(window.nimbulog.charts)) {
      const ctx = u.ctx;
      const { width, height } = ctx.canvas;
      const pixels = ctx.getImageData(0, 0, width, height).data;
      out[id] = u.series.slice(1).map((s) => {
        const hex = s.stroke();
        const want = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));
        let n = 0;
        for (let i = 0; i < pixels.length; i += 4) {
          const d = Math.abs(pixels[i] - want[0]) + Math.abs(pixels[i + 1] - want[1]) +
                    Math.abs(pixels[i + 2] - want[2]);
          if (d < 40 && pixels[i + 3] > 200) ++n;
        }
        return n;
      });
    }
    return out;
  });
}

const text = (page, id) => page.textContent("#" + id).then((t) => t.trim());

async function checkCurrent(page, newest) {
  const expected = {
    "now-outTemp": "54.50 °F", "now-outHumidity": "55 %", "now-dewpoint": "44.78 °F",
    "now-windchill": "53.42 °F", "now-inTemp": "73.04 °F", "now-inHumidity": "41 %",
    "now-barometer": "1016.4 hPa", "now-windSpeed": "13.0 km/h", "now-windGust": "25.9 km/h",
    "now-direction": "225° SW", "now-rainRate": "1.20 mm/h", "now-rain-1h": "0.20 mm",
    "now-rain-24h": "3.20 mm",
  };
  // Today's rain: the newest row's, and the shower's half hour when it fell
  // after midnight (UTC, the host's zone here).
  const midnight = Math.floor(newest / DAY) * DAY;
  let today = 0.2;
  for (let t = newest - 6 * HOUR + MINUTE; t <= newest - 6 * HOUR + HOUR / 2; t += MINUTE)
    if (t >= midnight) today += 0.1;
  expected["now-rain-today"] = today.toFixed(2) + " mm";
  for (const [id, want] of Object.entries(expected))
    check(await text(page, id) === want, id + " shows " + want + " (" + await text(page, id) + ")");
  check(/^[+−]?\d+\.\d hPa$/.test(await text(page, "now-barometer-change")),
        "the 3-hour pressure change is shown");
  check(/^today .+ at \d\d:\d\d, .+ at \d\d:\d\d$/.test(await text(page, "today-outTemp")),
        "today's minimum and maximum are shown with their times");
  const needle = await page.getAttribute("#needle", "transform");
  check(needle === "rotate(225)", "the compass needle points to 225°");
}

async function checkCharts(page, range) {
  const pixels = await seriesPixels(page);
  for (const id of CHART_IDS)
    check(pixels[id].every((n) => n > 20),
          range + ": chart " + id + " has drawn each series (" + pixels[id].join(", ") + " px)");
  for (const id of CHART_IDS)
    check(/\d/.test(await text(page, "figures-" + id)), range + ": chart " + id + " says its figures");
}

// Rows a quarter of an hour apart are joined into lines; the browser's zone
// (half an hour off the host's) changes none of the times shown.
async function checkQuarterHours(browser, url, newest, errors) {
  const page = await openPage(browser, url, errors, { width: 1280, height: 900 }, "Asia/Kolkata");
  await waitForCharts(page, "1d");
  check(await page.isHidden("#banner"), "no stale banner for rows a quarter of an hour apart");
  await checkCharts(page, "1d of quarter hours");
  const legend = await page.evaluate(() => {
    const u = window.nimbulog.charts.temperature;
    u.setCursor({ left: u.valToPos(u.data[0][u.data[0].length - 1], "x"), top: 10 });
    return document.querySelector("#chart-temperature .u-legend .u-series:first-child .u-value")
      .textContent;
  });
  const hostTime = new Date(Math.floor(newest / 120) * 120 * 1000).toISOString();
  const expected = hostTime.slice(0, 10) + " " + hostTime.slice(11, 16);
  check(legend === expected, "the legend shows the host's time " + expected + " (" + legend + ")");
  const rain = await text(page, "figures-rain");
  check(/\(\d{4}-\d\d-\d\d \d\d:00\)/.test(rain),
        "the rain figures name a whole hour of the host's clock: " + rain);
  await page.context().close();
}

async function checkRanges(page, newest) {
  const spans = { "7d": 7 * DAY, "30d": 30 * DAY, "1y": 365 * DAY, "1d": DAY };
  for (const [range, seconds] of Object.entries(spans)) {
    await page.click('button[data-range="' + range + '"]');
    await waitForCharts(page, range);
    const shown = await page.evaluate(() => {
      const u = window.nimbulog.charts.temperature;
      return { min: u.scales.x.min, max: u.scales.x.max, first: u.data[0][0] };
    });
    check(Math.abs(shown.max - shown.min - seconds) < HOUR, range + ": the x axis spans it");
    // The archive holds 35 days; the charts show as much of it as fits.
    const held = Math.min(seconds, 35 * DAY);
    check(newest - shown.first > held - 2 * DAY, range + ": the data reach back over the span");
    await checkCharts(page, range);
  }
}

// The page's next minute: a new row arrives, the clock moves on a minute,
// and the new value is shown without a reload.
async function checkRefresh(browser, url, archive, newest, errors) {
  const context = await browser.newContext({ timezoneId: "UTC" });
  const page = await context.newPage();
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.clock.install();
  await page.goto(url, { waitUntil: "load" });
  await waitForCharts(page, "1d");
  await page.evaluate(() => { window.notReloaded = true; });
  seed(archive, newest + MINUTE, 0, 25);
  await page.clock.runFor(61000);
  await page.waitForFunction(() => document.getElementById("now-outTemp").textContent === "77.00 °F",
                             null, { timeout: WAIT_MS });
  check(await page.evaluate(() => window.notReloaded === true),
        "the page shows the next minute's row without a reload");
  await context.close();
}

async function main() {
  const { chromium } = loadPlaywright();
  const executablePath = findChromium();
  fs.mkdirSync(outDir, { recursive: true });
  const now = Math.floor(Date.now() / 1000 / MINUTE) * MINUTE;
  const fresh = path.join(work, "fresh.sdb"), old = path.join(work, "old.sdb");
  const ring = path.join(work, "ring.sdb");
  seed(fresh, now, 35);
  seed(old, now - HOUR, 2);
  seed(ring, now, 1, 12.5, 15);
  const [freshUrl, oldUrl, ringUrl] = await Promise.all([
    startServer("fresh", fresh), startServer("old", old), startServer("ring", ring)]);
  const browser = await chromium.launch({
    executablePath,
    args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync"],
  });
  const errors = [];
  try {
    const page = await openPage(browser, freshUrl, errors, { width: 1280, height: 900 });
    const drawnAt = await waitForCharts(page, "1d");
    const loaded = await page.evaluate(() =>
      performance.getEntriesByType("navigation")[0].loadEventEnd);
    console.log("figure: every chart drawn " + Math.round(drawnAt - loaded) +
                " ms after the load event (" + Math.round(drawnAt) + " ms after navigation)");
    await checkCurrent(page, now);
    check(await page.isHidden("#banner"), "no stale banner for a fresh archive");
    await checkCharts(page, "1d");
    await checkRanges(page, now);

    const shot = path.join(outDir, "web.png");
    await page.screenshot({ path: shot, fullPage: true });
    if (process.env.NIMBULOG_UPDATE_GOLDEN) {
      fs.copyFileSync(shot, path.join(SOURCE, "docs", "web.png"));
      console.log("docs/web.png rewritten");
    }

    await page.setViewportSize({ width: 390, height: 844 });
    await page.waitForTimeout(300);  // the page redraws its charts after a resize pause
    const overflow = await page.evaluate(() =>
      document.documentElement.scrollWidth - document.documentElement.clientWidth);
    check(overflow <= 0, "the page fits a phone's 390 px width (overflow " + overflow + " px)");
    await page.screenshot({ path: path.join(outDir, "web-phone.png"), fullPage: true });

    await checkRefresh(browser, freshUrl, fresh, now, errors);
    await checkQuarterHours(browser, ringUrl, now, errors);

    const stale = await openPage(browser, oldUrl, errors, { width: 1280, height: 900 });
    await stale.waitForSelector("#banner:not([hidden])", { timeout: WAIT_MS });
    const banner = await text(stale, "banner");
    check(/^The last reading was taken at \d{4}-\d\d-\d\d \d\d:\d\d \(\d+ minutes ago\)\.$/
            .test(banner),
          "the stale banner shows for an archive an hour old: " + banner);
    check(errors.length === 0, "no errors in the browser: " + errors.join("; "));
  } finally {
    await browser.close();
  }
}

main()
  .then(async () => {
    await stopServers();
    fs.rmSync(work, { recursive: true, force: true });
    console.log("browser test passed");
  })
  .catch(async (e) => {
    console.error(e.stack || String(e));
    await stopServers();
    fs.rmSync(work, { recursive: true, force: true });
    process.exit(1);
  });
