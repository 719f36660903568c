// French names for the base map's lakes, rivers and seas. The lake and river layers name their
// features in English only, and the marine layer leaves some French names out and writes the oceans'
// in capitals without their accent. A French name is the known one where French has its own (Nil,
// Léman, Mer Morte), else the English generic word turned into the French one (Lake Ladoga, Lac
// Ladoga; Rybinsk Reservoir, Réservoir de Rybinsk); a local name (Ozero Khanka, Qinghai Hu, Volga)
// is the same in both languages.

// Names French writes its own way, by English name (lakes, rivers and marine names alike).
const KNOWN = {
  // Lakes
  'Great Bear Lake': "Grand lac de l'Ours",
  'Great Slave Lake': 'Grand lac des Esclaves',
  'Great Salt Lake': 'Grand Lac Salé',
  'Great Bitter Lake': 'Grand Lac Amer',
  'Lesser Slave Lake': 'Petit lac des Esclaves',
  'Lake Superior': 'Lac Supérieur',
  'Lake Erie': 'Lac Érié',
  'Lake St. Clair': 'Lac Sainte-Claire',
  'Lake Geneva': 'Lac Léman',
  'Lake Constance': 'Lac de Constance',
  'Lake Baikal': 'Lac Baïkal',
  'Lake Balkhash': 'Lac Balkhach',
  'Lake Chad': 'Lac Tchad',
  'Lake Onega': 'Lac Onega',
  'Lake of the Woods': 'Lac des Bois',
  'Lago Titicaca': 'Lac Titicaca',
  'Lago de Nicaragua': 'Lac Nicaragua',
  'Lago di Garda': 'Lac de Garde',
  'Lago Maggiore': 'Lac Majeur',
  'Lago di Como': 'Lac de Côme',
  'Dead Sea': 'Mer Morte',
  'Sea of Galilee': 'Lac de Tibériade',
  'Aral Sea': "Mer d'Aral",
  'Mille Lacs Lake': 'Lac Mille Lacs',
  'North Channel': 'Chenal du Nord',
  'Georgian Bay': 'Baie Georgienne',
  // Rivers
  Nile: 'Nil',
  'White Nile': 'Nil Blanc',
  'Blue Nile': 'Nil Bleu',
  'Mountain Nile': 'Nil des Montagnes',
  'Victoria Nile': 'Nil Victoria',
  'Albert Nile': 'Nil Albert',
  'Rosetta Branch': 'Branche de Rosette',
  'Damietta Branch': 'Branche de Damiette',
  'Irrawaddy Delta': "Delta de l'Irrawaddy",
  Yangtze: 'Yangzi Jiang',
  'Yangtze River': 'Yangzi Jiang',
  Amazonas: 'Amazone',
  'Amazon River': 'Amazone',
  'Columbia River': 'Columbia',
  'St. Lawrence': 'Saint-Laurent',
  'St. Clair': 'Sainte-Claire',
  'Saint John': 'Saint-Jean',
  Peace: 'Rivière de la Paix',
  Slave: 'Rivière des Esclaves',
  Red: 'Rivière Rouge',
  Rainy: 'Rivière à la Pluie',
  Ottawa: 'Outaouais',
  Ganges: 'Gange',
  Euphrates: 'Euphrate',
  Tigris: 'Tigre',
  Zambezi: 'Zambèze',
  Amur: 'Amour',
  Orinoco: 'Orénoque',
  Yellow: 'Fleuve Jaune',
  Rhine: 'Rhin',
  Rhein: 'Rhin',
  Nederrijn: 'Rhin inférieur',
  Dnieper: 'Dniepr',
  Dnepre: 'Dniepr',
  Dniester: 'Dniestr',
  Yenisey: 'Ienisseï',
  'Malyy Yenisey': 'Petit Ienisseï',
  'Verkhniy Yenisey': 'Grand Ienisseï',
  Irtysh: 'Irtych',
  Vistula: 'Vistule',
  Tagus: 'Tage',
  Tajo: 'Tage',
  Ebro: 'Èbre',
  Duero: 'Douro',
  Thames: 'Tamise',
  Po: 'Pô',
  Drau: 'Drave',
  Tisa: 'Tisza',
  Pechora: 'Petchora',
  'Severnaya Dvina': 'Dvina septentrionale',
  'Zapadnaya Dvina': 'Dvina occidentale',
  'Nizhnyaya Tunguska': 'Toungouska inférieure',
  Sukhona: 'Soukhona',
  Vychegda: 'Vytchegda',
  Vilyuy: 'Vilioui',
  Kamchatka: 'Kamtchatka',
  Olenëk: 'Olenek',
  'Syr Darya': 'Syr-Daria',
  'Amu Darya': 'Amou-Daria',
  'Black Volta': 'Volta Noire',
  'White Volta': 'Volta Blanche',
  Ubangi: 'Oubangui',
  Kasai: 'Kasaï',
  Benue: 'Bénoué',
  Jubba: 'Djouba',
  Ruvuma: 'Rovuma',
  Salween: 'Salouen',
  Sungari: 'Songhua',
  Jordan: 'Jourdain',
  'Shatt al Arab': 'Chatt-el-Arab',
  'Suez Canal': 'Canal de Suez',
  'Panama Canal': 'Canal de Panama',
  'Ismailiya Canal': "Canal d'Ismaïlia",
  'Caledonian Canal': 'Canal calédonien',
  // Marine names without a French one in their layer
  'North Sea': 'Mer du Nord',
  'Sargasso Sea': 'Mer des Sargasses',
  'Bahía de Campeche': 'Baie de Campeche',
  'Golfo de Panamá': 'Golfe de Panama',
  'Golfo de Urabá': "Golfe d'Urabá",
  'Golfo San Mat’as': 'Golfe San Matías',
  'Gulf of Khambhät': 'Golfe de Khambhat',
  'Gulf of Olen‘k': "Golfe d'Olenek",
  'Salish Sea': 'Mer des Salish',
  'Mecklenburger Bucht': 'Baie de Mecklembourg',
  'Stettiner Haff': 'Lagune de Szczecin',
  Waddenzee: 'Mer des Wadden',
  Øresund: 'Øresund',
  'Eskimo Lakes': 'Lacs Eskimo',
  'San Francisco Bay': 'Baie de San Francisco',
  'Iliamna Lake Outlet': 'Décharge du lac Iliamna',
  'Prince of Wales Strait': 'Détroit du Prince-de-Galles',
  'Prince ALbert Sound': 'Détroit du Prince-Albert',
  // Marine names whose French in their layer is the English one
  'Hamilton Inlet': 'Baie Hamilton',
  'Laguna de Bay': 'Laguna de Bay',
  'Shark Bay': 'Baie Shark',
  'Motueka Left Branch': 'Bras gauche de la Motueka',
  'Motueka Right Branch': 'Bras droit de la Motueka',
};

// Where the generic word names the whole feature: the French word and whether "de" follows it
// ("Réservoir de Rybinsk"; "Lac Ladoga").
const WORDS = {
  Lake: ['Lac', false],
  Lakes: ['Lacs', false],
  Reservoir: ['Réservoir', true],
  Dam: ['Barrage', true],
  Sea: ['Mer', true],
  Bay: ['Baie', true],
  Gulf: ['Golfe', true],
  Strait: ['Détroit', true],
  Channel: ['Canal', true],
  Canal: ['Canal', true],
  Sound: ['Détroit', true],
  Inlet: ['Bras de mer', true],
  Basin: ['Bassin', true],
  Passage: ['Passage', true],
  Fjord: ['Fjord', true],
  Lagoon: ['Lagune', true],
  Pond: ['Étang', true],
  Swamp: ['Marais', true],
  Delta: ['Delta', true],
  Branch: ['Bras', true],
  Fork: ['Bras', true],
};

// Qualifiers that English puts first and French after the name.
const AFTER = {
  North: 'Nord',
  South: 'Sud',
  East: 'Est',
  West: 'Ouest',
  Upper: 'supérieur',
  Lower: 'inférieur',
  'N.': 'Nord',
  'S.': 'Sud',
  'W.': 'Ouest',
  'E.': 'Est',
};

// "de X", or "d'X" before a vowel.
function of(name) {
  return /^[AEIOUYÀÂÉÈÊÎÏÔÛ]/.test(name) ? `d'${name}` : `de ${name}`;
}

function generic(word, rest) {
  const [french, withOf] = WORDS[word];
  return withOf ? `${french} ${of(rest)}` : `${french} ${rest}`;
}

/**
 * The French name of a lake, river or marine feature from its English name; the name itself when
 * French writes it the same way.
 */
export function frenchName(english) {
  const name = english.replace(/\s+/g, ' ').trim();
  if (!name) return name;
  if (KNOWN[name]) return KNOWN[name];
  // "Lake Eyre North", "North Saskatchewan", "Upper Red Lake": the rest in French, then the qualifier.
  const last = / (North|South|East|West)$/.exec(name);
  if (last) return `${frenchName(name.slice(0, -last[0].length))} ${AFTER[last[1]]}`;
  const first = /^(North|South|East|West|Upper|Lower|N\.|S\.|W\.|E\.) (.+)$/.exec(name);
  if (first && !/^(Sea|Channel|Bay|Sound|Passage)$/.test(first[2])) return `${frenchName(first[2])} ${AFTER[first[1]]}`;
  // "Gulf of Aden", "Bay of Fundy", "Sea of Japan", "Lake of …".
  const leading = /^(Gulf|Bay|Sea|Lake) of (the )?(.+)$/.exec(name);
  if (leading) return leading[2] ? `${WORDS[leading[1]][0]} des ${leading[3]}` : generic(leading[1], leading[3]);
  // "Lake Ladoga", "Reservoir Dozois", "Fork Kuskokwim" (once its "N." is taken).
  const before = /^(Lake|Reservoir|Fork|Branch) (.+)$/.exec(name);
  if (before) return generic(before[1], before[2]);
  // "Double Mountain Fork Brazos": a branch of the Brazos.
  const inner = /^(.+) (Fork|Branch) (.+)$/.exec(name);
  if (inner) return `${WORDS[inner[2]][0]} ${inner[1]} ${of(inner[3])}`;
  // "Rybinsk Reservoir", "Salton Sea", "Gharraf Canal", "Reindeer Lake".
  const after = / (\S+)$/.exec(name);
  if (after && WORDS[after[1]]) return generic(after[1], name.slice(0, -after[0].length));
  // "Yangtze River": the river's own name.
  if (/ River$/.test(name)) return frenchName(name.slice(0, -' River'.length));
  return name;
}

/**
 * The French name of a marine feature: the layer's own when it has one, written with its accents
 * (the oceans' capitals lack them), else one made from the English name.
 */
export function frenchMarineName(french, english) {
  if (typeof english === 'string' && KNOWN[english]) return KNOWN[english];
  const given = typeof french === 'string' ? french.replace(/\s+/g, ' ').trim() : '';
  if (given) return given === given.toUpperCase() ? given.replace(/\bOCEAN\b/g, 'OCÉAN') : given;
  return typeof english === 'string' ? frenchName(english) : '';
}
