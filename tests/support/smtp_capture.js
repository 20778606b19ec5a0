#!/usr/bin/env node
// SMTP capture server for the mail tests, the second implementation (the npm
// smtp-server package), with the same interface as smtp_capture.py:
//
//   node smtp_capture.js FOLDER USER PASSWORD [PORT]
//
// Listens on 127.0.0.1, demands AUTH LOGIN (or PLAIN) without TLS and writes
// every accepted message to FOLDER: NNNNNN.eml holds the data as received
// (dot-stuffing removed), NNNNNN.json the envelope, written last. Logins go to
// auth.log. Test behaviours: a recipient whose address starts with "refuse"
// is refused with 550; a message containing the line "X-Test: drop-once" is
// stored, but the first time the link is dropped instead of answering its end
// of data; the first message with a recipient starting with "hold" is neither
// stored nor ever answered, and "HELD" is appended to held.log; every QUIT
// appends "QUIT" to quit.log. Started again on the same folder, it numbers on
// after the messages already there. Prints "READY <port>" and
// runs until its standard input closes. NODE_PATH names the folder holding
// node_modules/smtp-server.
'use strict';
const fs = require('fs');
const path = require('path');
const { SMTPServer } = require('smtp-server');

const [folder, user, password, wanted] = process.argv.slice(2);
if (!folder || user === undefined || password === undefined) {
  process.stderr.write('usage: smtp_capture.js FOLDER USER PASSWORD [PORT]\n');
  process.exit(2);
}

// A server started again on the same folder keeps the earlier messages.
let count = fs.readdirSync(folder).filter((f) => f.endsWith('.json')).length;
let dropped = false;
let held = false;

function write(name, data) {
  const tmp = path.join(folder, '.' + name + '.part');
  fs.writeFileSync(tmp, data);
  fs.renameSync(tmp, path.join(folder, name));
}

function append(name, line) {
  fs.appendFileSync(path.join(folder, name), line + '\n', { encoding: 'latin1' });
}

const quiet = () => {};
const logger = {
  info: quiet,
  warn: quiet,
  error: quiet,
  trace: quiet,
  fatal: quiet,
  debug(meta) {
    if (meta && meta.tnx === 'command' && String(meta.command).toUpperCase() === 'QUIT') {
      append('quit.log', 'QUIT');
    }
  },
  child() {
    return logger;
  },
};

const server = new SMTPServer({
  name: 'capture.test',
  authMethods: ['LOGIN', 'PLAIN'],
  authOptional: false,
  allowInsecureAuth: true,
  disabledCommands: ['STARTTLS'],
  hideSTARTTLS: true,
  logger,
  onAuth(auth, session, callback) {
    const ok = auth.username === user && auth.password === password;
    append('auth.log', `${auth.method} ${auth.username} ${ok ? 'ok' : 'fail'}`);
    if (!ok) {
      const err = new Error('Authentication failed');
      err.responseCode = 535;
      return callback(err);
    }
    return callback(null, { user: auth.username });
  },
  onRcptTo(address, session, callback) {
    if (address.address.toLowerCase().startsWith('refuse')) {
      const err = new Error(`5.1.1 <${address.address}>: recipient refused`);
      err.responseCode = 550;
      return callback(err);
    }
    return callback();
  },
  onData(stream, session, callback) {
    const hold = session.envelope.rcptTo.some((r) => r.address.toLowerCase().startsWith('hold'));
    if (!held && hold) {
      // No answer until the client gives up.
      held = true;
      append('held.log', 'HELD');
      stream.on('data', () => {});
      return;
    }
    const chunks = [];
    stream.on('data', (c) => chunks.push(c));
    stream.on('end', () => {
      const content = Buffer.concat(chunks);
      const n = String(++count).padStart(6, '0');
      const env = {
        mail_from: session.envelope.mailFrom ? session.envelope.mailFrom.address : '',
        rcpt_tos: session.envelope.rcptTo.map((r) => r.address),
        login: session.user || '',
      };
      write(n + '.eml', content);
      write(n + '.json', JSON.stringify(env));
      if (!dropped && content.includes('\r\nX-Test: drop-once\r\n')) {
        // Stored, but the answer never arrives: the link goes first.
        dropped = true;
        for (const conn of server.connections) {
          if (conn.session === session || conn.id === session.id) conn._socket.destroy();
        }
        return;
      }
      callback(null, 'OK');
    });
  },
});

server.on('error', (e) => {
  process.stdout.write(`FAILED ${e.message}\n`);
  process.exit(1);
});

server.listen(wanted ? Number(wanted) : 0, '127.0.0.1', () => {
  process.stdout.write(`READY ${server.server.address().port}\n`);
});

process.stdin.on('data', () => {});
// Everything is written synchronously: nothing to wait for.
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
