// The viewer page: sign-in, the account's computers, admission and the session view.
import { enrol, unenrol } from "./account.js";
import { pairingCode, rejectSentence, unattendedKey, unattendedProof } from "./admission.js";
import { fromBase64, toBase64, toHex } from "./bytes.js";
import type { Message } from "./envelope.js";
import type { Identity } from "./identity.js";
import { attachKeyboard } from "./keys.js";
import { agentButton, pictureFraction, wheelMessage } from "./pointer.js";
import { MAX_CLIP_BYTES } from "./clip_parts.js";
import { decodesH264, Session } from "./session.js";
import { Signalling, type HostEntry } from "./signalling.js";
import { loadEnrolment, loadIdentity, saveEnrolment } from "./store.js";
import { ANSWER_WAIT_MS, linkHealth, offlineText, ownPromptSentence, OwnPrompts, RESUME_EVERY_MS, RESUME_MS } from "./view_state.js";

const $ = <T extends HTMLElement>(id: string) => document.getElementById(id) as T;
const sections = ["signin", "hosts", "waiting", "session"] as const;

// One state at a time: the section and its sentence change together, so no sentence outlives
// the state it was said in.
function enter(section: (typeof sections)[number], sentence = ""): void {
  for (const s of sections) $(s).hidden = s !== section;
  document.body.classList.toggle("in-session", section === "session");
  say(sentence);
  if (section !== "session") linkNote("");
}

function say(text: string): void {
  $("message").textContent = text;
}

// The picture is H.264 only: without a decoder the session could never show anything.
const NO_H264 =
  "This browser cannot decode H.264 video, which the remote computer sends: in Firefox, turn on the OpenH264 plug-in (Add-ons and themes, Plugins), or use another browser.";
const BAD_ANSWER =
  "The remote computer ended the session because this browser accepted none of its video; it sends H.264, which this browser may be unable to decode.";

function linkNote(text: string): void {
  $("link-note").textContent = text;
  $("link-note").hidden = text === "";
  $("screen").classList.toggle("frozen", text !== "");
}

const VIEWER_NAME = `Browser on ${navigator.platform || "this computer"}`;

interface Attempt {
  host: HostEntry;
  sid: string;
  password: string;
  proof: boolean; // admitted by the unattended password rather than by the person there
  resuming: boolean; // an attempt to get a lost session back
  answeredAt: number; // when the computer last answered it (Date.now()), 0 before
}

let identity: Identity;
let signalling: Signalling | null = null;
let attempt: Attempt | null = null;
let session: Session | null = null;
let hosts: HostEntry[] = [];
let hostsTimer = 0;
let resumeTimer = 0;
let waitingSentence = "";
const ownPrompts = new OwnPrompts();

async function start(): Promise<void> {
  identity = await loadIdentity();
  const enrolment = await loadEnrolment();
  if (enrolment) signedIn(enrolment.email, enrolment.account);
  else enter("signin");
}

function signedIn(email: string, account: string): void {
  $("account").textContent = account ? `${email} (${account})` : email;
  $("signout").hidden = false;
  enter("hosts");
  signalling?.stop();
  signalling = new Signalling(identity, VIEWER_NAME, {
    state: (state, detail) => {
      $("link-state").textContent =
        state === "online" ? "" : state === "refused" ? `The server refused this browser (${detail}).` : `Connecting to the server…`;
      if (detail === "not-signed-in") void signOut("This browser is no longer signed in. Sign in again.");
    },
    hosts: (list) => {
      hosts = list;
      renderHosts();
    },
    ice: () => undefined,
    message: (from, pub, body) => void hostMessage(from, pub, body),
  });
  void signalling.start();
  clearInterval(hostsTimer);
  hostsTimer = window.setInterval(() => signalling?.requestHosts(), 5000);
}

function renderHosts(): void {
  const list = $("host-list");
  list.replaceChildren();
  if (hosts.length === 0) {
    const empty = document.createElement("li");
    empty.textContent = "No computers in this account yet.";
    list.append(empty);
  }
  const now = signalling?.now() ?? Date.now() / 1000;
  for (const host of hosts) {
    const item = document.createElement("li");
    item.className = host.online ? "" : "offline";
    const about = document.createElement("div");
    about.className = "host";
    const name = document.createElement("div");
    name.textContent = host.name;
    name.className = `name ${host.online ? "online" : "offline"}`;
    const state = document.createElement("div");
    state.className = "muted";
    state.textContent = host.online ? "On line" : offlineText(host.lastSeen, now);
    about.append(name, state);
    const button = document.createElement("button");
    button.type = "button";
    button.textContent = "Connect";
    button.className = host.online ? "main" : "";
    button.disabled = !host.online;
    button.setAttribute("aria-label", `Connect to ${host.name}`);
    button.onclick = () => void connect(host, $<HTMLInputElement>("unattended").value);
    item.append(about, button);
    list.append(item);
  }
}

async function connect(host: HostEntry, password: string, resuming = false): Promise<void> {
  const previous = attempt;
  if (!resuming) {
    stopResume();
    endSession();
    if (!decodesH264()) {
      enter("hosts", NO_H264);
      return;
    }
    enter("hosts", `Connecting to ${host.name}…`);
  } else if (previous) {
    await signalling?.send(previous.host.id, { t: "bye", sid: previous.sid });
  }
  const sid = toHex(crypto.getRandomValues(new Uint8Array(8)));
  attempt = { host, sid, password, proof: false, resuming, answeredAt: 0 };
  await signalling?.send(host.id, { t: "connect", sid, name: VIEWER_NAME, caps: ["displays", "audio"] });
}

// Back to the list with the sentence that says why.
function finish(sentence: string): void {
  stopResume();
  endSession();
  attempt = null;
  enter("hosts", sentence);
}

// The media went quiet for good or the connection failed. A session the password opened is
// opened again the same way once the computer answers; one a person approved needs them again.
function lost(): void {
  if (!attempt || attempt.resuming) return;
  const { host, password, proof } = attempt;
  if (!proof) {
    finish(`The connection to ${host.name} was lost.`);
    return;
  }
  session?.close();
  session = null;
  linkNote("Reconnecting… The picture is frozen at the last moment received.");
  const until = Date.now() + RESUME_MS;
  const tick = () => {
    // An attempt the computer is answering is not cut short by the next one (the password's key
    // and the capture take a while); one it stopped answering is.
    if (attempt?.resuming && attempt.answeredAt && Date.now() - attempt.answeredAt < ANSWER_WAIT_MS) return;
    if (Date.now() > until) finish(`The connection to ${host.name} was lost and did not come back within ${RESUME_MS / 60000} minutes.`);
    else void connect(host, password, true);
  };
  tick();
  resumeTimer = window.setInterval(tick, RESUME_EVERY_MS);
}

function stopResume(): void {
  clearInterval(resumeTimer);
  resumeTimer = 0;
}

async function hostMessage(from: string, pub: Uint8Array, body: Message): Promise<void> {
  const sid = typeof body.sid === "string" ? body.sid : "";
  if (!attempt || sid !== attempt.sid || from !== attempt.host.id) return;
  switch (body.t) {
    case "challenge": {
      attempt.answeredAt = Date.now();
      const nonce = fromBase64(typeof body.nonce === "string" ? body.nonce : "");
      if (!nonce) return;
      const auth: Message = { t: "auth", sid };
      const salt = fromBase64(typeof body.salt === "string" ? body.salt : "");
      if (attempt.password !== "" && body.unattended === true && salt) {
        const key = await unattendedKey(attempt.password, salt);
        auth.proof = toBase64(await unattendedProof(key, nonce, identity.pub, new Uint8Array(pub)));
        attempt.proof = true;
      } else if (attempt.resuming) {
        // Nobody asked for a prompt on the computer's screen.
        await signalling?.send(from, { t: "bye", sid });
        finish(`The connection to ${attempt.host.name} was lost.`);
        return;
      } else {
        waitingSentence =
          attempt.password !== "" ? "Unattended access is not open to this browser; the person there is asked instead." : "";
        $("waiting-name").textContent = typeof body.name === "string" ? body.name : attempt.host.name;
        $("code").textContent = await pairingCode(identity.pub, new Uint8Array(pub), nonce);
      }
      await signalling?.send(from, auth);
      break;
    }
    case "waiting":
      ownPrompts.answered(attempt.host.id); // a new prompt shows, so the old one is gone
      enter("waiting", waitingSentence);
      break;
    case "reject": {
      const reason = typeof body.reason === "string" ? body.reason : "";
      // While a lost session is being got back, "busy" is the computer still ending the old one.
      if (attempt.resuming && reason === "busy") {
        attempt.answeredAt = 0;
        return;
      }
      if (reason === "denied") ownPrompts.answered(attempt.host.id);
      const left = reason === "busy" ? ownPrompts.left(attempt.host.id, Date.now()) : 0;
      finish(
        reason === "bad-answer"
          ? BAD_ANSWER
          : left > 0
            ? ownPromptSentence(attempt.host.name, left)
            : rejectSentence(reason),
      );
      break;
    }
    case "bye":
      if (session && !$("link-note").hidden) lost();
      else finish(`${attempt.host.name} ended the session.`);
      break;
    case "offer":
      if (typeof body.sdp !== "string") return;
      stopResume();
      attempt.resuming = false;
      openSession(sid);
      await session!.offer(body.sdp).catch(() => finish("The remote computer's offer could not be used."));
      break;
    case "ice":
      if (!session) openSession(sid);
      await session!.candidate(body);
      break;
  }
}

function openSession(sid: string): void {
  if (session) return;
  const host = attempt!.host;
  $("stage").replaceChildren();
  $<HTMLSelectElement>("display").replaceChildren();
  session = new Session(sid, signalling?.ice ?? [], {
    send: (message) => void signalling?.send(host.id, message),
    videos: (videos) => showVideos(videos),
    info: (info) => {
      document.title = `${info.name || host.name} – Wayfern`;
    },
    cursor: (css) => {
      for (const video of $("stage").querySelectorAll("video")) video.style.cursor = css;
    },
    clipboard: (text) => {
      $<HTMLTextAreaElement>("clip-in").value = text;
      navigator.clipboard?.writeText(text).catch(() => undefined);
    },
    controlOpen: () => $("stage").focus(),
    stats: (text) => ($("stats").textContent = text),
    quiet: (ms) => {
      const health = linkHealth(ms);
      if (health === "lost") lost();
      else linkNote(health === "quiet" ? `Reconnecting… The picture is frozen: nothing has arrived for ${Math.floor(ms / 1000)} s.` : "");
    },
  });
  const pc = session.pc;
  pc.onconnectionstatechange = () => {
    if (session?.pc === pc && pc.connectionState === "failed") lost();
  };
  enter("session");
  $("sound").textContent = "Turn sound on";
}

function showVideos(videos: HTMLVideoElement[]): void {
  const stage = $("stage");
  const select = $<HTMLSelectElement>("display");
  for (const video of videos) {
    if (video.parentElement !== stage) {
      stage.append(video);
      attachPointer(video);
    }
  }
  while (select.options.length < videos.length) {
    select.add(new Option(`Display ${select.options.length + 1}`, String(select.options.length)));
  }
  layout();
}

function layout(): void {
  const side = $<HTMLInputElement>("side-by-side").checked;
  const chosen = Number($<HTMLSelectElement>("display").value || 0);
  $("stage")
    .querySelectorAll("video")
    .forEach((video, i) => (video.hidden = !side && i !== chosen));
}

function attachPointer(video: HTMLVideoElement): void {
  const disp = Number(video.dataset.display);
  const position = (event: MouseEvent) =>
    pictureFraction(video.getBoundingClientRect(), video.videoWidth, video.videoHeight, event.clientX, event.clientY);
  video.addEventListener("pointermove", (event) => {
    const at = position(event);
    if (at) session?.sendControl({ t: "mm", x: at.x, y: at.y, disp });
    else session?.sendControl({ t: "mout" });
  });
  const button = (down: boolean) => (event: PointerEvent) => {
    const at = position(event);
    if (!at) return;
    event.preventDefault();
    if (down) $("stage").focus();
    session?.sendControl({ t: "mb", x: at.x, y: at.y, b: agentButton(event.button), d: down, disp });
  };
  video.addEventListener("pointerdown", button(true));
  video.addEventListener("pointerup", button(false));
  video.addEventListener("pointerleave", () => session?.sendControl({ t: "mout" }));
  video.addEventListener("contextmenu", (event) => event.preventDefault());
  video.addEventListener(
    "wheel",
    (event) => {
      event.preventDefault();
      const message = wheelMessage(event.deltaX, event.deltaY, event.deltaMode);
      if (message) session?.sendControl(message);
    },
    { passive: false },
  );
}

function sendClip(text: string): void {
  if (!session) return;
  if (new TextEncoder().encode(text).length > MAX_CLIP_BYTES) {
    say("That text is too long for the clipboard (at most 1 MB).");
    return;
  }
  if (!session.sendClip(text)) say("That text could not be sent to the remote computer.");
}

function endSession(): void {
  session?.close();
  session = null;
  $("stage").replaceChildren();
  $<HTMLSelectElement>("display").replaceChildren();
  $("stats").textContent = "";
  linkNote("");
  if (document.fullscreenElement) void document.exitFullscreen().catch(() => undefined);
  document.title = "Wayfern viewer";
}

async function signOut(text = ""): Promise<void> {
  if (attempt && session) await signalling?.send(attempt.host.id, { t: "bye", sid: attempt.sid });
  stopResume();
  endSession();
  attempt = null;
  signalling?.stop();
  signalling = null;
  clearInterval(hostsTimer);
  await unenrol(identity).catch(() => undefined);
  await saveEnrolment(null);
  $("account").textContent = "";
  $("signout").hidden = true;
  enter("signin", text);
}

$("signin-form").addEventListener("submit", async (event) => {
  event.preventDefault();
  const newPasswordRow = $("new-password-row");
  const answer = await enrol(
    identity,
    VIEWER_NAME,
    $<HTMLInputElement>("email").value,
    $<HTMLInputElement>("password").value,
    newPasswordRow.hidden ? "" : $<HTMLInputElement>("new-password").value,
  );
  if (answer.ok) {
    newPasswordRow.hidden = true;
    $<HTMLInputElement>("password").value = "";
    $<HTMLInputElement>("new-password").value = "";
    await saveEnrolment({ email: answer.email, account: answer.account });
    signedIn(answer.email, answer.account);
    return;
  }
  if (answer.code === "must-change" || answer.code === "weak-password") {
    newPasswordRow.hidden = false;
    $<HTMLInputElement>("new-password").required = true;
    $<HTMLInputElement>("new-password").focus();
  }
  say(answer.error);
});

$("signout").addEventListener("click", () => void signOut());
$("cancel").addEventListener("click", async () => {
  if (!attempt) return;
  const { host, sid } = attempt;
  // The prompt stays on the computer's screen until it is answered or times out.
  ownPrompts.abandon(host.id, Date.now());
  finish(`You cancelled the request. It stays on the screen of ${host.name} until someone answers it or it times out.`);
  await signalling?.send(host.id, { t: "bye", sid });
});
$("disconnect").addEventListener("click", async () => {
  if (attempt) await signalling?.send(attempt.host.id, { t: "bye", sid: attempt.sid });
  finish("You ended the session.");
});
$("display").addEventListener("change", layout);
$("side-by-side").addEventListener("change", layout);
$("fullscreen").addEventListener("click", () => void $("screen").requestFullscreen().then(() => $("stage").focus()));
$("scale").addEventListener("click", () => {
  const actual = $("stage").classList.toggle("actual");
  $("scale").setAttribute("aria-pressed", String(actual));
});
$("clipboard-toggle").addEventListener("click", () => {
  const open = $("clipboard").hidden;
  $("clipboard").hidden = !open;
  $("clipboard-toggle").setAttribute("aria-expanded", String(open));
});
$("sound").addEventListener("click", async () => {
  if (!session) return;
  const button = $("sound");
  if (button.textContent === "Turn sound on") {
    await session.sound.start();
    session.sound.setMuted(false);
    button.textContent = "Mute";
  } else {
    session.sound.setMuted(true);
    button.textContent = "Turn sound on";
  }
});
// Typed text goes over once the typing pauses, not once per key.
let clipTimer = 0;
$("clip-out").addEventListener("input", (event) => {
  clearTimeout(clipTimer);
  const box = event.target as HTMLTextAreaElement;
  clipTimer = window.setTimeout(() => sendClip(box.value), 300);
});
$("stage").addEventListener("paste", (event) => {
  const text = (event as ClipboardEvent).clipboardData?.getData("text/plain");
  if (text) sendClip(text);
});
$("stage").addEventListener("focus", () => {
  navigator.clipboard
    ?.readText()
    .then((text) => {
      if (text && text !== $<HTMLTextAreaElement>("clip-in").value) sendClip(text);
    })
    .catch(() => undefined);
});
attachKeyboard($("stage"), (message) => session?.sendControl(message), () => session !== null);
window.addEventListener("beforeunload", () => {
  if (attempt && session) void signalling?.send(attempt.host.id, { t: "bye", sid: attempt.sid });
});

// Read-only view of the sound for the whole-system tests: frames decoded and the last second.
Object.defineProperty(window, "wayfernSound", {
  value: () => (session ? { decoded: session.sound.decoded, recent: Array.from(session.sound.recent) } : null),
});

void start();
