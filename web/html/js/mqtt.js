/* MQTT: the Settings card of the broker connection. The service publishes
 * its regions, queue events and state to the broker and announces them for
 * automation hubs (docs/mqtt.md). "Test connection" connects once with the
 * stored settings and shows what failed; the password is sent only when
 * typed, in the body. */
import { post } from './api.js';
import { el, field, message, section } from './ui.js';

/* The same rules the service applies before it stores a value. */
export function mqttUrlProblem(url) {
  if (!url) return '';
  const m = url.match(/^mqtts?:\/\/(\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9._-]+):([0-9]{1,5})\/?$/);
  return m && +m[2] >= 1 && +m[2] <= 65535 ? '' : `"${url}" is not mqtt://host:port or mqtts://host:port.`;
}

export function mqttTopicProblem(topic) {
  if (!topic) return '';
  if (/[#+]/.test(topic)) return 'The topic prefix may not hold "#" or "+".';
  if (!topic.replace(/[\s/]+$/, '').trim()) return 'The topic prefix is empty: leave the field empty for the default.';
  if (/[\u0000-\u001f]/.test(topic)) return 'The topic prefix may not hold control characters.';
  return '';
}

/* helpers: the settings page's saver and password field. */
export function mqttCard(p, { saver, secret }) {
  const m = p.Mqtt || {};
  const on = el('input', { type: 'checkbox', id: 'mqtt-enabled', checked: m.Enabled === '1', 'data-write': true });
  const url = field('Broker address', { id: 'mqtt-url', 'data-write': true, value: m.Url || '', placeholder: 'mqtts://broker.example.invalid:8883' });
  const user = field('User', { id: 'mqtt-user', 'data-write': true, value: m.User || '', autocomplete: 'off' });
  const pass = secret('Password', 'mqtt-pass', m.Pass === '****');
  const topic = field('Topic prefix', { id: 'mqtt-topic', 'data-write': true, value: m.Topic || '', placeholder: 'vistrel/<serial number>' });
  const disc = el('input', { type: 'checkbox', id: 'mqtt-discovery', checked: m.Discovery !== '0', 'data-write': true });
  const testMsg = message();
  const test = el('button', { type: 'button', class: 'secondary', id: 'mqtt-test', text: 'Test connection', 'data-write': true, onclick: async () => {
    testMsg.show('Connecting…', 'busy');
    try {
      const r = (await post('mqtt-test', '', 'operator')).trim();
      testMsg.show(r.replace(/^(OK|FAILED): /, ''), r.startsWith('OK') ? 'ok' : 'error');
    } catch (e) { testMsg.show(`The test could not run: ${e.message}`, 'error'); }
  } });
  const [buttons, msg] = saver('Save MQTT', () => {
    const pairs = {
      'Mqtt.Enabled': on.checked ? '1' : '0', 'Mqtt.Url': url.input.value.trim(), 'Mqtt.User': user.input.value,
      'Mqtt.Topic': topic.input.value.trim(), 'Mqtt.Discovery': disc.checked ? '1' : '0',
    };
    const problem = mqttUrlProblem(pairs['Mqtt.Url']) || mqttTopicProblem(pairs['Mqtt.Topic']);
    if (problem) throw new Error(problem);
    if (on.checked && !pairs['Mqtt.Url']) throw new Error('Enter the broker address first.');
    if (/[&\u0000-\u001f]/.test(pass.input.value)) throw new Error('A password may not hold "&" or control characters.');
    if (pass.input.value) pairs['Mqtt.Pass'] = pass.input.value;
    return pairs;
  });
  return section('MQTT',
    el('fieldset', {}, el('legend', { text: 'Broker' }), el('label', { for: 'mqtt-enabled' }, on, ' Publish to an MQTT broker'), url,
      el('div', { class: 'row' }, user, pass), topic,
      el('label', { for: 'mqtt-discovery' }, disc, ' Announce the regions and triggers to automation hubs (discovery)'),
      el('p', { class: 'hint', text: 'The test uses the stored settings: save first.' }),
      el('div', { class: 'buttons' }, test), testMsg),
    buttons, msg);
}
