// The station page: current conditions, today's extremes and the charts,
// read from the JSON API and brought up to date every minute.
"use strict";

(() => {
  const REFRESH_MS = 60000;
  // Sooner while the archive has no rows or cannot be read.
  const RETRY_MS = 10000;
  const LINE_POINTS = 1000;
  const CHART_HEIGHT = 220;

  // Spans of the charts; rain is summed per hour or per day.
  const RANGES = {
    "1d": { seconds: 86400, rainPoints: 26, rainCaption: "Rain per hour" },
    "7d": { seconds: 7 * 86400, rainPoints: 170, rainCaption: "Rain per hour" },
    "30d": { seconds: 30 * 86400, rainPoints: 32, rainCaption: "Rain per day" },
    "1y": { seconds: 365 * 86400, rainPoints: 368, rainCaption: "Rain per day" },
  };

  // Each chart's series: a column of the archive and the bucket's figure
  // that is drawn (mean, max or sum).
  const CHARTS = [
    { id: "temperature", series: [
      { field: "outTemp", stat: "mean", label: "Outdoor", color: "#d9480f" },
      { field: "dewpoint", stat: "mean", label: "Dew point", color: "#1971c2" } ] },
    { id: "humidity", series: [
      { field: "outHumidity", stat: "mean", label: "Humidity", color: "#2b8a3e" } ] },
    { id: "pressure", series: [
      { field: "barometer", stat: "mean", label: "Pressure", color: "#5f3dc4" } ] },
    { id: "wind", series: [
      { field: "windSpeed", stat: "mean", label: "Speed", color: "#0b7285" },
      { field: "windGust", stat: "max", label: "Gust", color: "#e8590c" } ] },
    { id: "rain", bars: true, series: [
      { field: "rain", stat: "sum", label: "Rain", color: "#1c7ed6" } ] },
  ];
  const LINE_FIELDS = CHARTS.filter((c) => !c.bars).flatMap((c) => c.series.map((s) => s.field));

  const state = { range: "1d", current: null, from: 0, to: 0, charts: {}, timer: null };
  window.nimbulog = state;

  const $ = (id) => document.getElementById(id);

  function setText(id, text) {
    const el = $(id);
    if (el) el.textContent = text;
  }

  function format(value, unit, sign) {
    if (value === null || value === undefined) return "–";
    const text = value.toFixed(unit.decimals);
    const signed = sign && value > 0 ? "+" + text : text.replace("-", "−");
    return unit.symbol ? signed + " " + unit.symbol : signed;
  }

  // The host's local time of day, as the API writes it ("…T14:05:00+02:00"):
  // shown as written, never converted into the browser's zone.
  const clock = (iso) => iso.slice(11, 16);
  const stamp = (iso) => iso.slice(0, 10) + " " + clock(iso);
  // The host's offset from UTC in seconds that the API's time carries.
  function offsetOf(iso) {
    const zone = iso.slice(19);
    if (zone === "Z" || zone === "") return 0;
    const seconds = (Number(zone.slice(1, 3)) * 60 + Number(zone.slice(4, 6))) * 60;
    return zone[0] === "-" ? -seconds : seconds;
  }
  // Times on the chart axes, in the host's local time (`offset` seconds from
  // UTC) whatever the browser's zone, 24-hour and day before month as on the
  // rest of the page: "14:05", "24 Dec", "Dec 2026".
  const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov",
                  "Dec"];
  const two = (n) => String(n).padStart(2, "0");
  function chartTime(seconds, offset, step) {
    const d = new Date((seconds + offset) * 1000);
    const day = d.getUTCDate() + " " + MONTHS[d.getUTCMonth()];
    if (step < 86400) {
      if (d.getUTCHours() === 0 && d.getUTCMinutes() === 0) return day;
      return two(d.getUTCHours()) + ":" + two(d.getUTCMinutes());
    }
    if (step < 28 * 86400) return day;
    return MONTHS[d.getUTCMonth()] + " " + d.getUTCFullYear();
  }
  // Only for the API's queries: UTC with "Z".
  const isoSeconds = (seconds) => new Date(seconds * 1000).toISOString().replace(/\.\d+Z$/, "Z");

  async function getJSON(url) {
    const response = await fetch(url, { cache: "no-store" });
    const body = await response.json().catch(() => ({}));
    if (!response.ok) {
      const error = new Error(body.error || response.statusText);
      error.status = response.status;
      throw error;
    }
    return body;
  }

  function showBanner(text) {
    const banner = $("banner");
    banner.textContent = text || "";
    banner.hidden = !text;
  }

  function ago(seconds) {
    if (seconds < 90 * 60) return Math.round(seconds / 60) + " minutes ago";
    if (seconds < 48 * 3600) return Math.round(seconds / 3600) + " hours ago";
    return Math.round(seconds / 86400) + " days ago";
  }

  // ---------------------------------------------------------------------
  // Current conditions

  function showCurrent(c) {
    const v = c.values, u = c.units;
    for (const field of ["outTemp", "outHumidity", "dewpoint", "windchill", "inTemp",
                         "inHumidity", "barometer", "windSpeed", "windGust", "rainRate"])
      setText("now-" + field, format(v[field], u[field]));
    setText("now-feels-like", format(c.feels_like, u.outTemp));
    setText("now-barometer-change", format(c.barometer_change_3h, u.barometer, true));
    setText("now-rain-1h", format(c.rain_1h, u.rain));
    setText("now-rain-today", format(c.rain_today, u.rain));
    setText("now-rain-24h", format(c.rain_24h, u.rain));
    const direction = v.windDir;
    setText("now-direction", direction === null ? "–"
      : Math.round(direction) + "° " + c.compass);
    $("needle").setAttribute("transform", "rotate(" + (direction || 0) + ")");
    $("needle").classList.toggle("unknown", direction === null);
    setText("updated", c.time ? "Readings of " + stamp(c.time) : "No readings yet");
    if (!c.time) showBanner("The archive has no readings yet; the page looks again shortly.");
    else if (c.stale) showBanner("The last reading was taken at " + stamp(c.time) + " (" +
                                 ago(c.age_seconds) + ").");
    else showBanner("");
  }

  function showToday(day, units) {
    for (const field of ["outTemp", "outHumidity", "dewpoint", "windchill", "inTemp",
                         "inHumidity", "barometer", "windSpeed", "windGust", "rainRate"]) {
      const d = day && day.values[field];
      setText("today-" + field, !d || d.count === 0 ? "" :
        "today low " + format(d.min, units[field]) + " at " + clock(d.min_time) + ", high " +
        format(d.max, units[field]) + " at " + clock(d.max_time));
    }
  }

  // ---------------------------------------------------------------------
  // Charts

  // uPlot's columns: bucket middles, with a null point where rows are
  // missing, so that lines break at gaps: where the next point is further
  // off than its bucket allows and than twice its rows' interval (rows of
  // the station's ring come a quarter of an hour apart, and are joined).
  // Beside them the API's time of each point, in the host's local time, for
  // the legend, the figures and the axis.
  function columns(chart, answer) {
    const width = answer.bucket_seconds;
    const intervals = answer.interval || [];
    const xs = [], ys = chart.series.map(() => []), times = [];
    let last = null;
    answer.time.forEach((iso, i) => {
      // A point sits at its bucket's middle, kept inside the span: the
      // newest bucket's middle may lie past the span's end, and the
      // newest reading would then fall off the chart.
      const x = Math.min(Math.max(Date.parse(iso) / 1000 + width / 2, state.from), state.to);
      const allowed = Math.max(1.5 * width, 2 * 60 * (intervals[i] || 0) + width);
      if (last !== null && x - last > allowed) {
        xs.push(last + width);
        ys.forEach((y) => y.push(null));
        times.push(null);
      }
      xs.push(x);
      chart.series.forEach((s, k) => ys[k].push(answer.series[s.field][s.stat][i]));
      times.push(iso);
      last = x;
    });
    const data = [xs, ...ys];
    data.times = times;
    data.shown = shownTimes(times);
    return data;
  }

  // The local times as people read them; on the day the clocks go back the
  // repeated hour's times carry their offset, so the two are told apart.
  function shownTimes(times) {
    const offsets = new Map();
    for (const iso of times) {
      if (iso === null) continue;
      const seen = offsets.get(stamp(iso)) || new Set();
      seen.add(iso.slice(19));
      offsets.set(stamp(iso), seen);
    }
    return times.map((iso) => {
      if (iso === null) return null;
      const zone = iso.slice(19);
      return offsets.get(stamp(iso)).size > 1 ? stamp(iso) + " (" + (zone === "Z" ? "UTC" : zone) + ")"
                                              : stamp(iso);
    });
  }

  // The host's offset near `x` (seconds), from the nearest point's time.
  function offsetNear(data, x) {
    const xs = data[0];
    let low = 0, high = xs.length - 1, best = null;
    while (low <= high) {
      const mid = (low + high) >> 1;
      if (data.times[mid] !== null) best = mid;
      if (xs[mid] < x) low = mid + 1; else high = mid - 1;
    }
    if (best === null) best = data.times.findIndex((t) => t !== null);
    return best < 0 ? 0 : offsetOf(data.times[best]);
  }

  // The index of the smallest (sign -1) or largest (sign 1) of `values`,
  // nulls passed over; null when there are none.
  function extreme(values, sign) {
    let at = null;
    values.forEach((v, i) => {
      if (v !== null && (at === null || sign * (v - values[at]) > 0)) at = i;
    });
    return at;
  }

  // What a chart shows, as text: the lowest of the buckets' minima and the
  // highest of their maxima (a bucket longer than a row draws its mean),
  // and the newest row; for rain the span's sum and its wettest bucket.
  function figures(chart, answer, data) {
    const parts = chart.series.map((s, k) => {
      const column = answer.series[s.field], unit = column.unit;
      const ys = data[k + 1];
      if (ys.every((y) => y === null)) return s.label + ": no values in this span";
      if (s.stat === "sum") {
        const most = extreme(column.sum, 1);
        const total = column.sum.reduce((sum, y) => sum + (y || 0), 0);
        const when = shownTimes(answer.time)[most];
        return s.label + " in this span: " + format(total, unit) + "; most " +
          format(column.sum[most], unit) + " (" + when + ")";
      }
      const low = column.min[extreme(column.min, -1)], high = column.max[extreme(column.max, 1)];
      const latest = state.current.values[s.field];
      return s.label + ": latest " + format(latest, unit) + "; lowest " + format(low, unit) +
        ", highest " + format(high, unit);
    });
    return parts.join(". ") + ".";
  }

  function options(chart, answer, width, data) {
    const series = chart.series.map((s) => {
      const unit = answer.series[s.field].unit;
      const line = {
        label: s.label, stroke: s.color, width: 2, spanGaps: false, points: { show: false },
        value: (u, v) => format(v, unit),
      };
      if (chart.bars) {
        line.fill = s.color;
        line.paths = uPlot.paths.bars({ size: [0.8, 40] });
      }
      return line;
    });
    const unit = answer.series[chart.series[0].field].unit;
    const y = chart.bars ? { range: (u, min, max) => [0, Math.max(max, 1)] } : {};
    return {
      width, height: CHART_HEIGHT,
      // The axis and the legend in the host's local time, as the API gives
      // it, whatever the browser's own zone.
      tzDate: (x) => uPlot.tzDate(new Date(Math.round((x + offsetNear(data, x)) * 1000)), "Etc/UTC"),
      series: [{ value: (u, x, k, i) => i === null || !data.shown[i] ? "–" : data.shown[i] },
               ...series],
      scales: { x: { time: true, range: () => [state.from, state.to] }, y },
      axes: [{ values: (u, ticks, axis, space, step) =>
                 ticks.map((t) => chartTime(t, offsetNear(data, t), step)) },
             { size: 56, values: (u, ticks) => ticks.map((t) => t.toFixed(unit.decimals)) }],
      legend: { live: true },
      cursor: { drag: { x: false, y: false } },
      hooks: { draw: [(u) => drawn(chart, u)] },
    };
  }

  // Marks a chart that has drawn its series, for whoever watches the page.
  function drawn(chart, u) {
    const el = $("chart-" + chart.id);
    const points = u.data.slice(1).map((ys) => ys.filter((y) => y !== null).length);
    el.dataset.points = points.join(",");
    el.dataset.range = state.range;
    if (points.every((n) => n > 0)) el.dataset.drawn = performance.now().toFixed(0);
  }

  function draw(chart, answer) {
    const el = $("chart-" + chart.id);
    const data = columns(chart, answer);
    if (state.charts[chart.id]) state.charts[chart.id].destroy();
    delete el.dataset.drawn;
    const text = figures(chart, answer, data);
    setText("figures-" + chart.id, text);
    el.setAttribute("role", "img");
    el.setAttribute("aria-label", text);
    state.charts[chart.id] = new uPlot(options(chart, answer, el.clientWidth, data), data, el);
  }

  async function loadCharts() {
    if (!state.current) return;
    const range = RANGES[state.range];
    state.to = Date.parse(state.current.now) / 1000;
    state.from = state.to - range.seconds;
    const span = "&from=" + isoSeconds(state.from) + "&to=" + isoSeconds(state.to);
    const [lines, rain] = await Promise.all([
      getJSON("/api/series?fields=" + LINE_FIELDS.join(",") + span + "&points=" + LINE_POINTS),
      getJSON("/api/series?fields=rain" + span + "&points=" + range.rainPoints),
    ]);
    setText("caption-rain", range.rainCaption);
    for (const chart of CHARTS) draw(chart, chart.bars ? rain : lines);
  }

  async function loadToday() {
    try {
      showToday(await getJSON("/api/day?date=" + state.current.today), state.current.units);
    } catch (e) {
      if (e.status !== 404) throw e;
      showToday(null, state.current.units);
    }
  }

  async function refresh() {
    clearTimeout(state.timer);
    let next = REFRESH_MS;
    try {
      state.current = await getJSON("/api/current");
      showCurrent(state.current);
      await Promise.all([loadToday(), loadCharts()]);
      if (!state.current.time) next = RETRY_MS;
    } catch (e) {
      showBanner(e.status ? "The archive cannot be read (" + e.message + "); trying again."
                          : "The station's server cannot be reached; trying again.");
      next = RETRY_MS;
    }
    state.timer = setTimeout(refresh, next);
  }

  function chooseRange(button) {
    state.range = button.dataset.range;
    for (const b of document.querySelectorAll(".ranges button[data-range]"))
      b.setAttribute("aria-pressed", String(b === button));
    loadCharts().catch((e) => showBanner("The charts cannot be read: " + e.message));
  }

  function resize() {
    for (const chart of CHARTS) {
      const u = state.charts[chart.id];
      if (u) u.setSize({ width: $("chart-" + chart.id).clientWidth, height: CHART_HEIGHT });
    }
  }

  for (const b of document.querySelectorAll(".ranges button[data-range]"))
    b.addEventListener("click", () => chooseRange(b));
  let resizing = null;
  window.addEventListener("resize", () => {
    clearTimeout(resizing);
    resizing = setTimeout(resize, 100);
  });
  refresh();
})();
