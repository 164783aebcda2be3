// Small SVG charts for the dashboard: a sparkline of the last samples.
// Drawn from numbers only; no text of the node's ever reaches the SVG.
"use strict";

const Charts = (() => {
  const NS = "http://www.w3.org/2000/svg";

  // A bounded series of [time, value] samples.
  class Series {
    constructor(limit) { this.limit = limit; this.points = []; }
    push(t, v) {
      this.points.push([t, v]);
      if (this.points.length > this.limit) this.points.shift();
    }
    last() { return this.points.length ? this.points[this.points.length - 1][1] : null; }
    max() { return this.points.reduce((m, p) => Math.max(m, p[1]), 0); }
  }

  // An SVG sparkline of series over the last spanMs milliseconds, scaled
  // to its own maximum (at least minMax).
  function sparkline(series, spanMs, now, { width = 120, height = 28, minMax = 1, cls = "" } = {}) {
    const svg = document.createElementNS(NS, "svg");
    svg.setAttribute("viewBox", `0 0 ${width} ${height}`);
    svg.setAttribute("width", width);
    svg.setAttribute("height", height);
    svg.setAttribute("class", "spark " + cls);
    const pts = series.points.filter((p) => now - p[0] <= spanMs);
    if (pts.length < 2) return svg;
    // A young series fills the width rather than huddling at its right end.
    const span = Math.max(Math.min(spanMs, now - pts[0][0]), 1);
    const top = Math.max(series.max(), minMax);
    const xy = pts.map(([t, v]) => {
      const x = width - ((now - t) / span) * width;
      const y = height - 1 - (Math.min(v, top) / top) * (height - 2);
      return `${x.toFixed(1)},${y.toFixed(1)}`;
    });
    const area = document.createElementNS(NS, "polygon");
    area.setAttribute("points", `${xy[0].split(",")[0]},${height} ${xy.join(" ")} ${xy[xy.length - 1].split(",")[0]},${height}`);
    area.setAttribute("class", "area");
    const line = document.createElementNS(NS, "polyline");
    line.setAttribute("points", xy.join(" "));
    line.setAttribute("class", "line");
    svg.append(area, line);
    return svg;
  }

  return { Series, sparkline };
})();
