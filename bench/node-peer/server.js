// The peer a department might write instead of the host: Node's http server, a pg pool (or
// better-sqlite3 in WAL mode with synchronous=FULL), one transaction per document that advances
// the counter and stores the row, the document answered with its number as the host answers.
//   node server.js --sqlite FILE | --pg CONNINFO
// Prints "peer: listening on 127.0.0.1:PORT".
'use strict';
const http = require('http');

const [mode, target] = process.argv.slice(2);
const empty = /<([\w.:-]*APPNO)\/>/;
const fill = (doc, id) => doc.replace(empty, (_, name) => `<${name}>${id}</${name}>`);
let accept;

if (mode === '--sqlite') {
  const Database = require('better-sqlite3');
  const db = new Database(target);
  db.pragma('journal_mode = WAL');
  db.pragma('synchronous = FULL');
  db.exec(`CREATE TABLE IF NOT EXISTS BuildControl_SAPCounter(CounterKey TEXT PRIMARY KEY, CounterValue TEXT);
    CREATE TABLE IF NOT EXISTS BuildControl_Submitaplan(SAPID TEXT PRIMARY KEY, MISRef TEXT,
      SAPXML TEXT, DateAccepted TEXT, AppType TEXT);
    INSERT OR IGNORE INTO BuildControl_SAPCounter VALUES('Counter', '0');`);
  const next = db.prepare(`UPDATE BuildControl_SAPCounter SET CounterValue = CAST(CounterValue AS INTEGER) + 1
    WHERE CounterKey = 'Counter' RETURNING CounterValue`);
  const insert = db.prepare(`INSERT INTO BuildControl_Submitaplan VALUES(?, '', ?, ?, ?)`);
  const store = db.transaction((doc, type) => {
    const id = 'BCUID-' + next.get().CounterValue;
    const text = fill(doc, id);
    insert.run(id, text, new Date().toLocaleDateString(), type);
    return text;
  });
  store.immediate;  // BEGIN IMMEDIATE, as every writer of one file should
  accept = async (doc, type) => store.immediate(doc, type);
} else if (mode === '--pg') {
  const { Pool } = require('pg');
  const pool = new Pool({ connectionString: target, max: 16 });
  const ready = pool.query(`CREATE TABLE IF NOT EXISTS "BuildControl_SAPCounter"("CounterKey" TEXT PRIMARY KEY, "CounterValue" TEXT);
    CREATE TABLE IF NOT EXISTS "BuildControl_Submitaplan"("SAPID" TEXT PRIMARY KEY, "MISRef" TEXT,
      "SAPXML" TEXT, "DateAccepted" TEXT, "AppType" TEXT);
    INSERT INTO "BuildControl_SAPCounter" VALUES('Counter', '0') ON CONFLICT DO NOTHING;`);
  accept = async (doc, type) => {
    await ready;
    const client = await pool.connect();
    try {
      await client.query('BEGIN');
      const { rows } = await client.query(`UPDATE "BuildControl_SAPCounter" SET "CounterValue" =
        ("CounterValue"::bigint + 1)::text WHERE "CounterKey" = 'Counter' RETURNING "CounterValue"`);
      const id = 'BCUID-' + rows[0].CounterValue;
      const text = fill(doc, id);
      await client.query('INSERT INTO "BuildControl_Submitaplan" VALUES($1, $2, $3, $4, $5)',
        [id, '', text, new Date().toLocaleDateString(), type]);
      await client.query('COMMIT');
      return text;
    } catch (error) {
      await client.query('ROLLBACK').catch(() => {});
      throw error;
    } finally {
      client.release();
    }
  };
  ready.catch((error) => { console.error('peer:', error.message); process.exit(1); });
} else {
  console.error('usage: node server.js --sqlite FILE | --pg CONNINFO');
  process.exit(2);
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (chunk) => chunks.push(chunk));
  req.on('end', async () => {
    const doc = Buffer.concat(chunks).toString('utf8');
    const type = (doc.match(/<(?:[\w.-]+:)?(CVSAP\w+)/) || [])[1] || '';
    try {
      const text = await accept(doc, type);
      res.writeHead(200, { 'CVane-Result': '-1', 'Content-Type': 'application/xml' });
      res.end(text);
    } catch (error) {
      res.writeHead(200, { 'CVane-Result': '1', 'Content-Type': 'application/xml' });
      res.end(doc);
    }
  });
});
server.keepAliveTimeout = 30000;
server.listen(0, '127.0.0.1', () => {
  console.log(`peer: listening on 127.0.0.1:${server.address().port}`);
});
