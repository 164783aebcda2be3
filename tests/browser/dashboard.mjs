// Drives the dashboards of a root's test bed in the system's Chromium: the
// page without a token, a refused token, a rebound host name, the
// controller's pages (create, see the asks, authorise, revoke) and the
// members' own pages. The services are started by dashboard_browser.sh,
// which passes what it made in KV_DASH (JSON). Screenshots go to its
// "shots" directory.
import { chromium } from "playwright-core";
import { execFileSync } from "node:child_process";
import assert from "node:assert/strict";
import path from "node:path";

const bed = JSON.parse(process.env.KV_DASH);
const WAIT_MS = 30000;
const REBOUND_NAME = "rebound.invalid";
const isStatic = (p) => /\.[a-z]+$/.test(p) || p === "/";

const browser = await chromium.launch({
  executablePath: process.env.KV_CHROMIUM || "/usr/bin/chromium",
  // No traffic of the browser's own, and the rebound name resolved here.
  args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync", `--host-resolver-rules=MAP ${REBOUND_NAME} 127.0.0.1`],
});
let step = "start";
const pages = [];

async function open(node, { token = bed.token[node], width = 1100 } = {}) {
  const context = await browser.newContext({ viewport: { width, height: 820 } });
  const page = await context.newPage();
  page.apiCalls = [];
  page.kvErrors = [];
  page.on("request", (r) => {
    const u = new URL(r.url());
    if (!isStatic(u.pathname)) page.apiCalls.push(u.pathname);
  });
  page.on("pageerror", (e) => { page.kvErrors.push(String(e)); });
  const url = `http://127.0.0.1:${bed.port[node]}/` + (token ? `#token=${encodeURIComponent(token)}` : "");
  await page.goto(url);
  pages.push(page);
  return page;
}

async function shot(page, name) {
  await page.screenshot({ path: path.join(bed.shots, `${name}.png`), fullPage: true });
}

async function tab(page, name) {
  await page.click(`#tabs button[data-tab="${name}"]`);
}

function note(text) { console.log(`dashboard: ${text}`); }

try {
  step = "a page without a token asks for one and calls nothing";
  {
    const page = await open("a", { token: null });
    await page.waitForSelector("#login:not([hidden])");
    await page.waitForTimeout(2500);  // longer than one refresh
    assert.deepEqual(page.apiCalls, []);
    assert.match(await page.textContent("#login"), /kelvorin-cli ui/);
    await shot(page, "no-token");
  }

  step = "a wrong token is refused and said so";
  {
    const page = await open("a", { token: "not-the-token" });
    await page.waitForSelector("#banner.error", { timeout: WAIT_MS });
    assert.match(await page.textContent("#banner"), /refused this tab's token/);
    assert.equal(await page.evaluate(() => location.hash), "", "the token stayed in the address bar");
    await shot(page, "wrong-token");
  }

  step = "a page under another host name is refused";
  {
    const context = await browser.newContext();
    const page = await context.newPage();
    const res = await page.goto(`http://${REBOUND_NAME}:${bed.port.a}/`);
    assert.equal(res.status(), 403);
    const api = await page.evaluate(async ([token]) => (await fetch("/status", { headers: { "X-KV1-Auth": token } })).status,
                                    [bed.token.a]);
    assert.equal(api, 403);
    await context.close();
  }

  step = "the controller creates a network";
  const ctl = await open("ctl");
  await ctl.waitForSelector('#tabs button[data-tab="controller"]:not([hidden])', { timeout: WAIT_MS });
  await tab(ctl, "controller");
  // The controller refuses control characters in a name, so the hostile
  // part here is the markup.
  const hostile = 'web <img src=x onerror="window.pwned=1"> net';
  await ctl.fill("#create-name", hostile);
  await ctl.fill("#create-pools", "10.79.0.0/24");
  await ctl.click('#create-form button[type="submit"]');
  await ctl.waitForSelector("#ctl-networks tr[data-nwid]", { timeout: WAIT_MS });
  const nwid = await ctl.getAttribute("#ctl-networks tr[data-nwid]", "data-nwid");
  assert.match(nwid, new RegExp(`^${bed.address.ctl}[0-9a-f]{6}$`));
  // The name is text: no element made of it, no script run.
  const nameCell = `#ctl-networks tr[data-nwid="${nwid}"] td.name`;
  assert.equal(await ctl.$$eval(`${nameCell} img`, (x) => x.length), 0);
  assert.equal(await ctl.textContent(nameCell), hostile);
  assert.equal(await ctl.evaluate(() => window.pwned), undefined);
  note(`network ${nwid} created`);

  step = "both members join through their own pages";
  const members = {};
  for (const m of ["a", "b"]) {
    const page = await open(m);
    await tab(page, "networks");
    await page.fill("#join-nwid", nwid);
    await page.click('#tab-networks form button[type="submit"]');
    await page.waitForSelector(`article.network[data-nwid="${nwid}"]`, { timeout: WAIT_MS });
    members[m] = page;
  }

  step = "the controller sees both ask and authorises them";
  await ctl.click(`#ctl-networks tr[data-nwid="${nwid}"] button`);
  for (const m of ["a", "b"])
    await ctl.waitForSelector(`#members tr.unauthorized[data-member="${bed.address[m]}"]`, { timeout: WAIT_MS });
  await shot(ctl, "controller-asks");
  for (const m of ["a", "b"]) {
    await ctl.click(`#members tr[data-member="${bed.address[m]}"] button.authorize`);
    await ctl.waitForSelector(`#members tr.authorized[data-member="${bed.address[m]}"]`, { timeout: WAIT_MS });
  }

  step = "each member's page turns OK with its address";
  for (const m of ["a", "b"]) {
    const card = `article.network[data-nwid="${nwid}"]`;
    await members[m].waitForFunction((sel) => {
      const c = document.querySelector(sel);
      return c && c.querySelector(".chip.status").textContent === "OK" &&
             /10\.79\.0\.\d+\/24/.test(c.querySelector(".addresses").textContent);
    }, card, { timeout: WAIT_MS });
    // The hostile name arrived at the member, and stayed text there too.
    assert.equal(await members[m].$$eval(`${card} .name img`, (x) => x.length), 0);
    await shot(members[m], `member-${m}-ok`);
  }
  await shot(ctl, "controller-authorised");

  step = "traffic between the members";
  execFileSync("bash", ["-c", bed.streamCommand.replaceAll("NWID", nwid)], { stdio: "inherit", timeout: 60000 });

  step = "a's page shows the root and b with a direct path and their latencies";
  const a = members.a;
  await tab(a, "peers");
  await a.waitForFunction(([root, b]) => {
    // On loopback a round trip under 1 ms samples as 0, which the node
    // keeps as "unknown": a fast machine shows "not measured" for a peer
    // that answered, so either form is right, nothing else.
    const latencyOf = (sel) => {
      const card = document.querySelector(sel);
      return card && /^(\d+ ms|not measured)$/.test(card.querySelector(".latency").textContent);
    };
    const bCard = document.querySelector(`article[data-peer="${b}"]`);
    return latencyOf(`article[data-peer="${root}"][data-role="ROOT"]`) && latencyOf(`article[data-peer="${b}"]`) &&
           bCard.querySelector("li.path.direct.active") !== null;
  }, [bed.address.root, bed.address.b], { timeout: WAIT_MS });
  await shot(a, "member-a-peers");
  await tab(a, "node");
  await a.waitForSelector("#node-online.good");
  assert.equal(await a.textContent("#node-address"), bed.address.a);
  await shot(a, "member-a-node");
  {
    const narrow = await open("a", { width: 380 });
    await narrow.waitForSelector("#node-online");
    await tab(narrow, "peers");
    await narrow.waitForSelector(`article[data-peer="${bed.address.b}"]`);
    const overflow = await narrow.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(overflow <= 0, `the narrow page scrolls sideways by ${overflow} px`);
    await shot(narrow, "member-a-narrow");
  }

  step = "a service that stops answering is said so, and the page recovers";
  process.kill(bed.pid.a, "SIGSTOP");
  try {
    await a.waitForSelector("#banner.error", { timeout: WAIT_MS });
    assert.match(await a.textContent("#banner"), /does not answer.*may be out of date/s);
    assert.match(await a.textContent("#node-badge"), /not answering/);
    assert.ok(await a.$eval("main", (m) => m.classList.contains("stale")), "stale data not marked");
    await shot(a, "member-a-unanswered");
  } finally {
    process.kill(bed.pid.a, "SIGCONT");
  }
  await a.waitForSelector("#banner", { state: "hidden", timeout: WAIT_MS });
  assert.ok(!(await a.$eval("main", (m) => m.classList.contains("stale"))));

  step = "a revoke shows on both sides";
  await ctl.click(`#members tr[data-member="${bed.address.b}"] button.revoke`);
  await ctl.waitForSelector(`#members tr.unauthorized[data-member="${bed.address.b}"]`, { timeout: WAIT_MS });
  await members.b.waitForFunction((sel) => {
    const c = document.querySelector(sel);
    return c && c.querySelector(".chip.status").textContent === "ACCESS_DENIED";
  }, `article.network[data-nwid="${nwid}"]`, { timeout: WAIT_MS });
  await shot(ctl, "controller-revoked");
  await shot(members.b, "member-b-revoked");

  step = "a member list of 5,000 shows a bounded page of it and filters";
  {
    const big = await open("ctl");
    const many = Array.from({ length: 5000 }, (_, i) => ({
      nwid, address: (0x1000000000 + i).toString(16), authorized: i % 2 === 0, activeBridge: false,
      ipAssignments: [`10.80.${i >> 8}.${i & 255}/16`], firstSeen: 1, lastSeen: Date.now(), lastPhysicalAddress: "",
    }));
    await big.route(`**/controller/network/${nwid}/member`, (r) =>
      r.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(many) }));
    await big.waitForSelector('#tabs button[data-tab="controller"]:not([hidden])', { timeout: WAIT_MS });
    await tab(big, "controller");
    await big.click(`#ctl-networks tr[data-nwid="${nwid}"] button`);
    await big.waitForSelector("#members tr[data-member]", { timeout: WAIT_MS });
    assert.equal(await big.$$eval("#members tr[data-member]", (x) => x.length), 200);
    assert.match(await big.textContent("#ctl-detail"), /Members \(5000\).*4800 more not shown/s);
    await big.fill("#member-filter", "100000130");  // 100000130 0 to f: 16 members
    await big.waitForFunction(() => document.querySelectorAll("#members tr[data-member]").length === 16);
    await shot(big, "controller-5000-members");
  }

  step = "no page threw";
  for (const p of pages) assert.deepEqual(p.kvErrors, []);
  note("ok");
} catch (e) {
  console.error(`dashboard: FAIL at "${step}": ${e.message}`);
  for (const [i, p] of pages.entries()) {
    try {
      await shot(p, `failure-${i}`);
      console.error(`dashboard: page ${i} (${p.url()}) says: ${(await p.textContent("#banner")).trim()}`);
      console.error(`dashboard: page ${i} called: ${p.apiCalls.slice(-8).join(" ")}; errors: ${p.kvErrors.join("; ")}`);
    } catch (ignored) { /* the page may be gone */ }
  }
  process.exitCode = 1;
} finally {
  await browser.close();
}
